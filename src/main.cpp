// Process entry: SIGINT, SIGTERM and SIGHUP (on Windows the console's Ctrl-C, Ctrl-Break, close,
// logoff and shutdown) cancel the invocation instead of ending the process; SIGINFO (Ctrl-T,
// where the system has it) asks the progress line for a status line. platform/process.h has
// the details.
#include <array>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "util/cancel.h"
#include "util/io.h"
#include "util/progress.h"

namespace {

lvg::util::Cancel* gCancel = nullptr;

void cancelWork() {
  if (gCancel) {
    gCancel->cancel();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::array<bool, 3> closed = lvg::util::fillClosedStandardFds();
  lvg::platform::protectMemory();
  // libcurl would write the TLS session secrets to this file, which decrypts every captured
  // request and its Authorization header; it is removed before libcurl is ever loaded.
  lvg::platform::removeEnvironmentVariable("SSLKEYLOGFILE");

  static lvg::util::Cancel cancel;
  gCancel = &cancel;
  // Ctrl-T, where the system has it, asks the live progress line for a status line.
  lvg::platform::handleProcessSignals({cancelWork, lvg::util::requestProgressStatus});

  std::vector<std::string> args(argv + 1, argv + argc);
  // A stdin that was closed at start reads as a bad descriptor, as it did before /dev/null
  // took its place.
  lvg::util::FdReader in(closed[0] ? -1 : lvg::platform::kStdin);
  // A stdout that was closed at start cannot deliver the result: writes fail as on a bad
  // descriptor, and the result that could not be written makes the status 1.
  lvg::util::FdWriter out(closed[1] ? -1 : lvg::platform::kStdout);
  lvg::util::FdWriter err(lvg::platform::kStderr);
  int status = lvg::cli::Run(cancel, args, in, out, err);
  // Nothing else runs after Run: no static destructors, no buffered streams to flush.
  lvg::platform::exitNow(status);
}
