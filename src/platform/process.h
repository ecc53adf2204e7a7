// The process's beginning and end: what cancels the work (signals; on Windows the console's
// control events), leaving with nothing else run, and the environment. POSIX and Windows side by
// side in process.cpp.
#pragma once

namespace lvg::platform {

struct ProcessSignals {
  // Asks the work to end, with its cleanup. POSIX: called from a signal handler, so it must be
  // async-signal-safe (util::Cancel::cancel is). Windows: called on the console's handler thread.
  void (*cancel)() = nullptr;
  // Asks the live line for a status line (Ctrl-T: SIGINFO on the BSDs and the Mac); nullptr
  // leaves SIGINFO as it was. Never called where the system has no SIGINFO (Linux, Windows).
  void (*status)() = nullptr;
};

// Sets up how the process meets the signals, once, before any thread exists.
//
// POSIX: SIGTERM calls `cancel`; so do SIGINT and SIGHUP unless the process started with them
// ignored (SIGHUP under nohup, SIGINT for a background job of a shell without job control,
// which must not be cancelled by the Ctrl-C meant for the foreground command). SIGPIPE and
// SIGXFSZ are ignored: a write to a closed pipe or beyond a file-size limit fails like any other
// (EPIPE, EFBIG) instead of ending the process. SIGINFO calls `status`. The handlers restart
// interrupted calls (SA_RESTART).
//
// Windows: a console control handler (SetConsoleCtrlHandler). Ctrl-C, Ctrl-Break, the closing
// of the console, the user's logoff and the system's shutdown call `cancel` and are taken as
// handled. A process started with Ctrl-C ignored (CREATE_NEW_PROCESS_GROUP, or an inherited
// SetConsoleCtrlHandler(nullptr, TRUE)) gets no Ctrl-C: the system passes it to no handler.
// After a close, logoff or shutdown the system ends the process as soon as the handler returns
// (and after about 5 s whatever it does), so the handler waits, at most kCloseGraceMs, for the
// work to end through exitNow with its own status. Windows has no SIGTERM, SIGHUP or SIGPIPE:
// a write to a closed pipe fails there (EPIPE) anyway. No SIGINFO: `status` is never called.
void handleProcessSignals(const ProcessSignals& signals);

// How long the Windows console handler waits for the work to end after a close, logoff or
// shutdown, in milliseconds: below the system's own limit of about 5 s.
inline constexpr unsigned kCloseGraceMs = 4000;

// Ends the process with `status` at once: no static destructor, no atexit handler, no buffered
// stream flushed, no other thread waited for. POSIX: _exit. Windows: the console's output mode
// is put back as it was when the live line changed it, then TerminateProcess of the process
// itself (ExitProcess would first run the libraries' detach code, which a thread ended midway
// may leave waiting on a lock for ever).
[[noreturn]] void exitNow(int status);

// Removes `name` from the environment, for this process and whatever it starts: unsetenv; on
// Windows both the process's environment block and the C runtime's copy of it (getenv reads the
// latter). Before any thread exists.
void removeEnvironmentVariable(const char* name);

}  // namespace lvg::platform
