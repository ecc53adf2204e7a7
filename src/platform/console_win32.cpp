// The Windows side of console.h: the console's modes (line input without echo for the prompt,
// virtual-terminal sequences for the live line), ReadConsoleW for the prompt, and a console
// control handler of the prompt's own that gives the console its mode back before the process
// may end. Windows has no job control: no process is ever stopped or sent to the background.
#if defined(_WIN32)

#include <windows.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/win32.h"

namespace lvg::platform {

namespace {

// The output mode as it was before isControllingTerminal turned virtual-terminal sequences on.
std::mutex gOutputMu;
HANDLE gOutputHandle = nullptr;
DWORD gOutputSaved = 0;

// The prompt in progress, for the control handler, which runs on a thread of its own: the
// console, its mode before echo went off, and the thread that reads.
struct Prompt {
  std::mutex mu;
  bool active = false;
  HANDLE console = nullptr;
  DWORD saved = 0;
  HANDLE thread = nullptr;
  bool interrupted = false;
};
Prompt gPrompt;

// Called before the handlers registered earlier (the program's cancellation, or the system's
// own, which ends the process): the console gets its echo back first, whatever comes next, and
// the read is ended. A console ends its own read at Ctrl-C (ReadConsoleW then reports
// ERROR_OPERATION_ABORTED); the cancellation covers the other events, and consoles that do not
// (Wine's on a Unix terminal, where Ctrl-C arrives as SIGINT).
BOOL WINAPI onPromptControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard<std::mutex> lock(gPrompt.mu);
      if (gPrompt.active) {
        ::SetConsoleMode(gPrompt.console, gPrompt.saved);
        gPrompt.interrupted = true;
        ::CancelSynchronousIo(gPrompt.thread);
      }
      break;
    }
    default:
      break;
  }
  return FALSE;
}

bool promptInterrupted() {
  std::lock_guard<std::mutex> lock(gPrompt.mu);
  return gPrompt.interrupted;
}

// Puts the console's mode back and takes the prompt's handler away, on every way out.
class PromptMode {
 public:
  PromptMode(HANDLE h, DWORD saved) {
    {
      std::lock_guard<std::mutex> lock(gPrompt.mu);
      gPrompt.console = h;
      gPrompt.saved = saved;
      gPrompt.interrupted = false;
      gPrompt.thread = nullptr;
      // A handle of this thread that may cancel its reads (CancelSynchronousIo).
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &gPrompt.thread, THREAD_TERMINATE, FALSE, 0);
      gPrompt.active = true;
    }
    installed_ = ::SetConsoleCtrlHandler(onPromptControl, TRUE) != FALSE;
  }
  ~PromptMode() {
    {
      // No cancellation can reach this thread once the prompt is over.
      std::lock_guard<std::mutex> lock(gPrompt.mu);
      gPrompt.active = false;
      ::SetConsoleMode(gPrompt.console, gPrompt.saved);
      if (gPrompt.thread != nullptr) {
        ::CloseHandle(gPrompt.thread);
        gPrompt.thread = nullptr;
      }
    }
    if (installed_) {
      ::SetConsoleCtrlHandler(onPromptControl, FALSE);
    }
  }
  PromptMode(const PromptMode&) = delete;
  PromptMode& operator=(const PromptMode&) = delete;

 private:
  bool installed_ = false;
};

// A read that returned nothing and no reason: Ctrl-C ends the console's read, sometimes before
// the control handler has run. Waits a moment for the handler to say so.
bool interruptedByControl() {
  for (int i = 0; i < 10 && !promptInterrupted(); ++i) {
    ::Sleep(10);
  }
  return promptInterrupted();
}

int finishLine(const std::wstring& wide, std::string& line) {
  bool ok = false;
  line = win32::narrow(wide, ok);
  return ok ? 0 : EILSEQ;
}

}  // namespace

namespace win32 {

bool isConsole(void* handle) {
  DWORD mode = 0;
  return handle != nullptr && ::GetConsoleMode(static_cast<HANDLE>(handle), &mode) != FALSE;
}

void restoreConsoleOutput() {
  std::lock_guard<std::mutex> lock(gOutputMu);
  if (gOutputHandle != nullptr) {
    ::SetConsoleMode(gOutputHandle, gOutputSaved);
  }
}

}  // namespace win32

bool isTerminal(int fd) { return win32::isConsole(win32::streamHandle(fd)); }

bool isControllingTerminal(int fd) {
  auto* h = static_cast<HANDLE>(win32::streamHandle(fd));
  CONSOLE_SCREEN_BUFFER_INFO info;
  DWORD mode = 0;
  // A screen buffer only: on a console's input the same bit means echo.
  if (h == nullptr || !::GetConsoleScreenBufferInfo(h, &info) || !::GetConsoleMode(h, &mode)) {
    return false;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
    return true;
  }
  std::lock_guard<std::mutex> lock(gOutputMu);
  if (!::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return false;
  }
  if (gOutputHandle == nullptr) {
    gOutputHandle = h;
    gOutputSaved = mode;
  }
  return true;
}

bool isForegroundTerminal(int fd) { return isControllingTerminal(fd); }

int terminalColumns(int fd) {
  auto* h = static_cast<HANDLE>(win32::streamHandle(fd));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (h == nullptr || !::GetConsoleScreenBufferInfo(h, &info)) {
    return 0;
  }
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 0;
}

bool terminalTakesWrite(int) { return true; }

int readHiddenLine(int fd, std::string& line, const std::function<void()>&) {
  line.clear();
  auto* h = static_cast<HANDLE>(win32::streamHandle(fd));
  if (h == nullptr) {
    return EBADF;
  }
  DWORD saved = 0;
  if (!::GetConsoleMode(h, &saved)) {
    return ENOTTY;
  }
  // Line input with the console's editing, Ctrl-C as a control event, no echo.
  const DWORD quiet =
      (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT};
  PromptMode mode(h, saved);
  if (!::SetConsoleMode(h, quiet)) {
    return win32::errnoFor(::GetLastError());
  }

  std::wstring wide;
  wchar_t buf[256];
  for (;;) {
    DWORD got = 0;
    ::SetLastError(0);
    const BOOL ok = ::ReadConsoleW(h, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr);
    const DWORD err = ::GetLastError();
    if (promptInterrupted()) {
      return EINTR;
    }
    if (!ok) {
      return err == ERROR_OPERATION_ABORTED ? EINTR : win32::errnoFor(err);
    }
    if (got == 0) {
      // Ctrl-C: the read succeeds with nothing and ERROR_OPERATION_ABORTED.
      if (err == ERROR_OPERATION_ABORTED || interruptedByControl()) {
        return EINTR;
      }
      return wide.empty() ? kEndOfInput : finishLine(wide, line);
    }
    for (DWORD i = 0; i < got; ++i) {
      const wchar_t c = buf[i];
      switch (c) {
        case L'\n':
          return finishLine(wide, line);
        case L'\r':
          break;
        case 0x1A:  // Ctrl-Z: the console's end of input
          return wide.empty() ? kEndOfInput : finishLine(wide, line);
        case L'\b':
          if (!wide.empty()) {
            wide.pop_back();
            // A character outside the BMP is two units.
            if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
              wide.pop_back();
            }
          }
          break;
        default:
          wide.push_back(c);
      }
    }
  }
}

}  // namespace lvg::platform

#endif  // _WIN32
