#include "platform/process.h"

#include "platform/ladder.h"

#if defined(LVG_PLATFORM_WINDOWS)
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/win32.h"
#else
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#endif

namespace lvg::platform {
namespace {

// Set once, before the handlers are installed; read by them.
void (*gCancel)() = nullptr;

}  // namespace

#if defined(LVG_PLATFORM_WINDOWS)

namespace {

void cancelWork() {
  if (gCancel != nullptr) {
    gCancel();
  }
}

// Runs on a thread the system starts for each event; handlers registered later (the prompt's,
// which gives the console its mode back) have run before.
BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Handled: the work ends with its cleanup and its own status.
      cancelWork();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process once this returns: the work gets its time to end first, and
      // exitNow ends the process (this thread with it) with the work's status.
      cancelWork();
      ::Sleep(kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void handleProcessSignals(const ProcessSignals& signals) {
  gCancel = signals.cancel;
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

void exitNow(int status) {
  win32::restoreConsoleOutput();
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  // Not reached; should the call fail, the C runtime's own quick end.
  std::_Exit(status);
}

void removeEnvironmentVariable(const char* name) {
  ::SetEnvironmentVariableA(name, nullptr);
  // "NAME=" removes the variable from the C runtime's copy.
  const std::string removal = std::string(name) + "=";
  ::_putenv(removal.c_str());
}

#else

namespace {

void (*gStatus)() = nullptr;

extern "C" void onSignal(int) {
  if (gCancel != nullptr) {
    gCancel();
  }
}

#ifdef SIGINFO
// Ctrl-T on the BSDs and the Mac: the live progress line answers with a status line.
extern "C" void onInfo(int) {
  if (gStatus != nullptr) {
    gStatus();
  }
}
#endif

}  // namespace

void handleProcessSignals(const ProcessSignals& signals) {
  gCancel = signals.cancel;
  gStatus = signals.status;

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
  if (signals.status != nullptr) {
    struct sigaction info = {};
    info.sa_handler = onInfo;
    sigemptyset(&info.sa_mask);
    info.sa_flags = SA_RESTART;
    sigaction(SIGINFO, &info, nullptr);
  }
#endif
}

void exitNow(int status) { _exit(status); }

void removeEnvironmentVariable(const char* name) {
  ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread exists
}

#endif

}  // namespace lvg::platform
