// Process entry: SIGINT and SIGTERM cancel the invocation instead of ending the process.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/run.h"
#include "util/cancel.h"
#include "util/io.h"

namespace {

lvg::util::Cancel* gCancel = nullptr;

extern "C" void onSignal(int) {
  if (gCancel) {
    gCancel->cancel();
  }
}

}  // namespace

int main(int argc, char** argv) {
  static lvg::util::Cancel cancel;
  gCancel = &cancel;

  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writes to a closed stdout must fail quietly, not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  lvg::util::FdReader in(STDIN_FILENO);
  lvg::util::FdWriter out(STDOUT_FILENO);
  lvg::util::FdWriter err(STDERR_FILENO);
  int status = lvg::cli::Run(cancel, args, in, out, err);
  // Nothing else runs after Run: no static destructors, no buffered streams to flush.
  _exit(status);
}
