// Process entry: SIGINT, SIGTERM and SIGHUP cancel the invocation instead of ending the process;
// SIGINFO (Ctrl-T, where the system has it) asks the progress line for a status line.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/platform.h"
#include "util/cancel.h"
#include "util/io.h"
#include "util/progress.h"

namespace {

lvg::util::Cancel* gCancel = nullptr;

extern "C" void onSignal(int) {
  if (gCancel) {
    gCancel->cancel();
  }
}

#ifdef SIGINFO
// Ctrl-T on the BSDs and the Mac: the live progress line answers with a status line.
extern "C" void onInfo(int) { lvg::util::requestProgressStatus(); }
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::array<bool, 3> closed = lvg::util::fillClosedStandardFds();
  lvg::platform::protectMemory();
  // libcurl would write the TLS session secrets to this file, which decrypts every captured
  // request and its Authorization header; it is removed before libcurl is ever loaded.
  ::unsetenv("SSLKEYLOGFILE");  // NOLINT(concurrency-mt-unsafe): no other thread exists yet

  static lvg::util::Cancel cancel;
  gCancel = &cancel;

  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  // An interrupt, and a closed terminal or SSH session, end the work with its cleanup; unless
  // the caller ignored the signal on purpose, and then the work goes on: SIGHUP under nohup,
  // SIGINT (and SIGQUIT, left alone) for a background job of a shell without job control,
  // which must not be cancelled by the Ctrl-C meant for the foreground command.
  for (int sig : {SIGINT, SIGHUP}) {
    struct sigaction previous = {};
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      sigaction(sig, &sa, nullptr);
    }
  }
  // Writes to a closed stdout must fail quietly, not end the process; so must writes beyond a
  // file-size limit, which then fail with EFBIG and are handled like any other write error.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
#ifdef SIGINFO
  struct sigaction info = {};
  info.sa_handler = onInfo;
  sigemptyset(&info.sa_mask);
  info.sa_flags = SA_RESTART;
  sigaction(SIGINFO, &info, nullptr);
#endif

  std::vector<std::string> args(argv + 1, argv + argc);
  // A stdin that was closed at start reads as a bad descriptor, as it did before /dev/null
  // took its place.
  lvg::util::FdReader in(closed[0] ? -1 : STDIN_FILENO);
  // A stdout that was closed at start cannot deliver the result: writes fail as on a bad
  // descriptor, and the result that could not be written makes the status 1.
  lvg::util::FdWriter out(closed[1] ? -1 : STDOUT_FILENO);
  lvg::util::FdWriter err(STDERR_FILENO);
  int status = lvg::cli::Run(cancel, args, in, out, err);
  // Nothing else runs after Run: no static destructors, no buffered streams to flush.
  _exit(status);
}
