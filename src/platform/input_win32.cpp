// The Windows side of input.h. Reads of a pipe or a console always wait there, and nothing waits
// on a pipe beside anything else (WaitForSingleObject on a pipe does not report data): a pipe is
// looked at with PeekNamedPipe, a console's input buffer with PeekConsoleInputW, and a read is
// made only once it will find something. What still blocks: a pipe shared with another reader
// that takes the bytes between the look and the read, and a character device other than a
// console, which the system offers no look at (both are read as they are).
#if defined(_WIN32)

// <winsock2.h> brings <windows.h> after its own declarations (WSAPoll), as it must be.
#include <winsock2.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/input.h"
#include "platform/win32.h"

namespace lvg::platform {
namespace {

using Clock = std::chrono::steady_clock;

enum class InputKind { kFile, kPipe, kConsole, kDevice };

InputKind kindOf(HANDLE h) {
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE:
      return InputKind::kPipe;
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      return ::GetConsoleMode(h, &mode) ? InputKind::kConsole : InputKind::kDevice;
    }
    default:
      // A disk file, or a handle the system cannot name, whose read reports the failure.
      return InputKind::kFile;
  }
}

InputEvents lookAtPipe(HANDLE h) {
  InputEvents events;
  DWORD available = 0;
  if (::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
    events.data = available > 0;
  } else if (::GetLastError() == ERROR_BROKEN_PIPE) {
    // Every writer has gone and nothing is left: the read finds the end.
    events.hangUp = true;
  } else {
    // A socket or another handle that is no pipe to look into: the read tells.
    events.data = true;
  }
  return events;
}

// `pending`: the buffer holds input events, none of which ends a read yet (a read in line
// mode returns only at Enter).
InputEvents lookAtConsole(HANDLE h, bool& pending) {
  InputEvents events;
  pending = false;
  DWORD count = 0;
  DWORD mode = 0;
  if (!::GetNumberOfConsoleInputEvents(h, &count) || !::GetConsoleMode(h, &mode)) {
    events.data = true;
    return events;
  }
  if (count == 0) {
    return events;
  }
  std::vector<INPUT_RECORD> records(count);
  DWORD got = 0;
  if (!::PeekConsoleInputW(h, records.data(), count, &got)) {
    events.data = true;
    return events;
  }
  const bool lineInput = (mode & ENABLE_LINE_INPUT) != 0;
  for (DWORD i = 0; i < got; ++i) {
    const INPUT_RECORD& r = records[i];
    if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) {
      continue;
    }
    const wchar_t c = r.Event.KeyEvent.uChar.UnicodeChar;
    if (lineInput ? c == L'\r' : c != L'\0') {
      events.data = true;
      return events;
    }
  }
  pending = got > 0;
  return events;
}

}  // namespace

bool readsWait(NativeHandle h) { return kindOf(h) != InputKind::kFile; }

InputEvents pollInput(NativeHandle h, std::chrono::milliseconds timeout, int /*wakeFd*/) {
  InputEvents events;
  const InputKind kind = kindOf(h);
  if (kind == InputKind::kFile) {
    events.data = true;
    return events;
  }
  if (kind == InputKind::kDevice) {
    events.unservable = true;
    return events;
  }
  const Clock::time_point end = Clock::now() + timeout;
  for (;;) {
    bool pending = false;
    events = kind == InputKind::kPipe ? lookAtPipe(h) : lookAtConsole(h, pending);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (events.any() || left.count() <= 0) {
      return events;
    }
    const auto step = static_cast<DWORD>(std::min(left, kInputLookInterval).count());
    if (kind == InputKind::kConsole && !pending) {
      // Signalled by the console's first input event, whatever it is.
      ::WaitForSingleObject(h, step);
    } else {
      ::Sleep(step);
    }
  }
}

int pollableDescriptor(NativeHandle /*h*/) { return -1; }

bool descriptorReady(int fd) {
  WSAPOLLFD p = {};
  p.fd = static_cast<SOCKET>(fd);
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, 0) > 0;
}

NativeHandle duplicateDescriptor(int fd) {
  static constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (fd < 0 || fd > 2) {
    errno = EBADF;
    return kNoHandle;
  }
  HANDLE from = ::GetStdHandle(kStandard[fd]);
  HANDLE to = nullptr;
  if (from == nullptr || from == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), from, ::GetCurrentProcess(), &to, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    errno = from == nullptr ? EBADF : win32::errnoFor(::GetLastError());
    return kNoHandle;
  }
  return to;
}

}  // namespace lvg::platform

#endif  // _WIN32
