// The Windows side of streams.h: the standard handles read and written as they are (no C runtime
// in between, so no CR is ever added), a console in UTF-16, and the MCP server's stream I/O on
// threads of its own, since an anonymous pipe cannot be waited on beside an event and its reads
// and writes block.
#if defined(_WIN32)

// clang-format off: <windows.h> must come before the headers that build on it.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/streams.h"
#include "platform/win32.h"

namespace lvg::platform {

namespace win32 {

void* streamHandle(int fd) {
  HANDLE h = nullptr;
  switch (fd) {
    case kStdin:
      h = ::GetStdHandle(STD_INPUT_HANDLE);
      break;
    case kStdout:
      h = ::GetStdHandle(STD_OUTPUT_HANDLE);
      break;
    case kStderr:
      h = ::GetStdHandle(STD_ERROR_HANDLE);
      break;
    default:
      if (fd < 0) {
        return nullptr;
      }
      h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  }
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace win32

namespace {

constexpr DWORD kLargestCall = 0x40000000;

// The errno value of a failed read or write: a cancelled call (CancelSynchronousIo, or Ctrl-C
// ending a console's read) is an interruption.
int streamErrno(DWORD err) { return err == ERROR_OPERATION_ABORTED ? EINTR : win32::errnoFor(err); }

// What a console's reader has converted and not handed out yet. One console input per process.
struct ConsoleInput {
  std::mutex mu;
  std::string pending;
  // The first half of a surrogate pair that ended the last read.
  wchar_t high = 0;
  bool lineStart = true;
};
ConsoleInput gConsoleInput;

ptrdiff_t readConsole(HANDLE h, void* buf, size_t len) {
  std::lock_guard<std::mutex> lock(gConsoleInput.mu);
  ConsoleInput& in = gConsoleInput;
  while (in.pending.empty() && len > 0) {
    wchar_t wide[4096];
    DWORD got = 0;
    if (!::ReadConsoleW(h, wide, static_cast<DWORD>(std::size(wide)), &got, nullptr)) {
      errno = streamErrno(::GetLastError());
      return -1;
    }
    if (got == 0) {
      // Line input returns at least the line's end: nothing at all is a read Ctrl-C ended.
      errno = EINTR;
      return -1;
    }
    std::wstring text;
    if (in.high != 0) {
      text.push_back(in.high);
      in.high = 0;
    }
    text.append(wide, got);
    if (in.lineStart && text.front() == 0x1A) {
      // Ctrl-Z at the start of a line: the console's end of input.
      return 0;
    }
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) {
      in.high = text.back();
      text.pop_back();
    }
    in.lineStart = !text.empty() && text.back() == L'\n';
    if (text.empty()) {
      continue;
    }
    // Never fails on valid arguments; an unpaired surrogate becomes U+FFFD.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    in.pending.resize(static_cast<size_t>(std::max(n, 0)));
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), in.pending.data(),
                          n, nullptr, nullptr);
  }
  const size_t n = std::min(len, in.pending.size());
  std::memcpy(buf, in.pending.data(), n);
  in.pending.erase(0, n);
  return static_cast<ptrdiff_t>(n);
}

// A console's writer: the bytes of a UTF-8 sequence cut at the end of a write, per stream.
struct ConsoleOutput {
  std::mutex mu;
  std::string carry;
};
ConsoleOutput gConsoleOutput[3];
ConsoleOutput gOtherConsoleOutput;

ptrdiff_t writeConsole(int fd, HANDLE h, const void* buf, size_t len) {
  ConsoleOutput& out = fd >= 0 && fd <= 2 ? gConsoleOutput[fd] : gOtherConsoleOutput;
  std::lock_guard<std::mutex> lock(out.mu);
  std::string text = std::move(out.carry);
  text.append(static_cast<const char*>(buf), len);
  const size_t complete = completeUtf8Prefix(text);
  out.carry = text.substr(complete);
  text.resize(complete);
  if (text.empty()) {
    return static_cast<ptrdiff_t>(len);
  }
  // Invalid bytes become U+FFFD, as a terminal shows them.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    // Pieces the console takes in one call, never between the two halves of a pair.
    size_t piece = std::min<size_t>(rest.size(), 8192);
    if (piece < rest.size() && rest[piece - 1] >= 0xD800 && rest[piece - 1] <= 0xDBFF) {
      --piece;
    }
    DWORD put = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(piece), &put, nullptr)) {
      errno = streamErrno(::GetLastError());
      return -1;
    }
    rest.remove_prefix(std::min<size_t>(put == 0 ? piece : put, rest.size()));
  }
  return static_cast<ptrdiff_t>(len);
}

// Starts `fn(arg)` on a thread of the C runtime; the thread's handle, or nullptr.
HANDLE startThread(unsigned(__stdcall* fn)(void*), void* arg) {
  const uintptr_t h = ::_beginthreadex(nullptr, 0, fn, arg, 0, nullptr);
  return h == 0 ? nullptr : reinterpret_cast<HANDLE>(h);
}

}  // namespace

bool fillClosedStandardStreams(std::array<bool, 3>& closed) {
  closed = {};
  constexpr DWORD kIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    HANDLE h = ::GetStdHandle(kIds[fd]);
    bool missing = h == nullptr || h == INVALID_HANDLE_VALUE;
    if (!missing && ::GetFileType(h) == FILE_TYPE_UNKNOWN &&
        ::GetLastError() == ERROR_INVALID_HANDLE) {
      missing = true;  // a handle value that names nothing (closed by the parent)
    }
    if (!missing) {
      // The C runtime's descriptor of a handle present at start is open: binary, so that anything
      // written through it reaches the stream as it is, as the client's own writes do.
      ::_setmode(fd, _O_BINARY);
      continue;
    }
    closed[static_cast<size_t>(fd)] = true;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        ::CreateFileW(L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) {
      return false;
    }
    if (!::SetStdHandle(kIds[fd], nul)) {
      ::CloseHandle(nul);
      return false;
    }
  }
  return true;
}

ptrdiff_t readStream(int fd, void* buf, size_t len) {
  auto* h = static_cast<HANDLE>(win32::streamHandle(fd));
  if (h == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (win32::isConsole(h)) {
    return readConsole(h, buf, len);
  }
  const DWORD want = static_cast<DWORD>(std::min<size_t>(len, kLargestCall));
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      // The writer of a pipe went away: the end of the data.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
        return 0;
      }
      errno = streamErrno(err);
      return -1;
    }
    // A pipe's writer that writes no bytes completes the read with none: not the end while the
    // pipe still has its writer. Where the pipe cannot be asked (Wine answers a Unix pipe's end
    // with no bytes, and refuses PeekNamedPipe on it), no bytes are the end.
    DWORD avail = 0;
    if (got == 0 && want > 0 && ::GetFileType(h) == FILE_TYPE_PIPE &&
        ::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      continue;
    }
    return static_cast<ptrdiff_t>(got);
  }
}

ptrdiff_t writeStream(int fd, const void* buf, size_t len) {
  auto* h = static_cast<HANDLE>(win32::streamHandle(fd));
  if (h == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (win32::isConsole(h)) {
    return writeConsole(fd, h, buf, len);
  }
  DWORD put = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(len, kLargestCall));
  if (!::WriteFile(h, buf, want, &put, nullptr)) {
    errno = streamErrno(::GetLastError());
    return -1;
  }
  return static_cast<ptrdiff_t>(put);
}

// ---------------------------------------------------------------------------------------------
// StreamInput: a thread reads; read() takes what it hands over.

struct StreamInput::Reader {
  explicit Reader(int f) : fd(f) {}
  const int fd;
  std::mutex mu;
  std::condition_variable cv;
  HANDLE thread = nullptr;
  bool started = false;
  bool interrupted = false;
  bool closing = false;
  std::string chunk;  // handed over, not yet taken from `pos` on
  size_t pos = 0;
  bool ended = false;
  int err = 0;  // the errno value of the read that failed; 0 at the end
};

namespace {

unsigned __stdcall readerMain(void* arg) {
  auto* held = static_cast<std::shared_ptr<StreamInput::Reader>*>(arg);
  const std::shared_ptr<StreamInput::Reader> r = std::move(*held);
  delete held;
  std::string buf(65536, '\0');
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r->mu);
      r->cv.wait(lock, [&r] { return r->pos >= r->chunk.size() || r->closing; });
      if (r->closing) {
        return 0;
      }
    }
    const ptrdiff_t n = readStream(r->fd, buf.data(), buf.size());
    const int err = errno;
    std::lock_guard<std::mutex> lock(r->mu);
    if (n > 0) {
      r->chunk.assign(buf.data(), static_cast<size_t>(n));
      r->pos = 0;
    } else if (n < 0 && err == EINTR && !r->closing) {
      continue;  // Ctrl-C ended a console's read: read on
    } else {
      r->ended = true;
      r->err = n < 0 ? err : 0;
    }
    r->cv.notify_all();
    if (r->ended) {
      return 0;
    }
  }
}

}  // namespace

StreamInput::StreamInput(int fd) : fd_(fd), reader_(std::make_shared<Reader>(fd)) {}

StreamInput::~StreamInput() {
  std::lock_guard<std::mutex> lock(reader_->mu);
  reader_->closing = true;
  reader_->cv.notify_all();
  if (reader_->thread != nullptr) {
    // A thread blocked in ReadFile is released; one that is not yet there sees `closing`, and
    // one that a system does not release ends with the process.
    ::CancelSynchronousIo(reader_->thread);
    ::CloseHandle(reader_->thread);
    reader_->thread = nullptr;
  }
}

ptrdiff_t StreamInput::read(char* buf, size_t len, std::initializer_list<int>) {
  Reader& r = *reader_;
  std::unique_lock<std::mutex> lock(r.mu);
  if (!r.started) {
    r.started = true;
    auto* held = new std::shared_ptr<Reader>(reader_);
    r.thread = startThread(readerMain, held);
    if (r.thread == nullptr) {
      delete held;
      r.ended = true;
      r.err = errno != 0 ? errno : EAGAIN;
    }
  }
  r.cv.wait(lock, [&r] { return r.interrupted || r.pos < r.chunk.size() || r.ended; });
  if (r.interrupted) {
    return kStopped;
  }
  if (r.pos < r.chunk.size()) {
    const size_t n = std::min(len, r.chunk.size() - r.pos);
    std::memcpy(buf, r.chunk.data() + r.pos, n);
    r.pos += n;
    if (r.pos >= r.chunk.size()) {
      r.chunk.clear();
      r.pos = 0;
      r.cv.notify_all();
    }
    return static_cast<ptrdiff_t>(n);
  }
  if (r.err != 0) {
    errno = r.err;
    return -1;
  }
  return 0;
}

void StreamInput::interrupt(void* self) {
  Reader& r = *static_cast<StreamInput*>(self)->reader_;
  std::lock_guard<std::mutex> lock(r.mu);
  r.interrupted = true;
  r.cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// StreamOutput: a thread writes; write() waits for it, or for a stop.

struct StreamOutput::Writer {
  explicit Writer(int f) : fd(f) {}
  const int fd;
  std::mutex mu;
  std::condition_variable cv;
  HANDLE thread = nullptr;
  bool started = false;
  bool interrupted = false;
  bool failed = false;
  bool closing = false;
  bool busy = false;     // a write handed over and not finished
  bool waiting = false;  // handed over, not yet taken by the thread
  std::string data;
};

namespace {

unsigned __stdcall writerMain(void* arg) {
  auto* held = static_cast<std::shared_ptr<StreamOutput::Writer>*>(arg);
  const std::shared_ptr<StreamOutput::Writer> w = std::move(*held);
  delete held;
  for (;;) {
    std::string data;
    {
      std::unique_lock<std::mutex> lock(w->mu);
      w->cv.wait(lock, [&w] { return w->waiting || w->closing; });
      if (w->closing) {
        return 0;
      }
      w->waiting = false;
      data = std::move(w->data);
    }
    bool ok = true;
    std::string_view rest = data;
    while (!rest.empty()) {
      const ptrdiff_t n = writeStream(w->fd, rest.data(), rest.size());
      if (n < 0) {
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(w->mu);
    w->busy = false;
    w->failed = w->failed || !ok;
    w->cv.notify_all();
  }
}

}  // namespace

StreamOutput::StreamOutput(int fd) : fd_(fd), writer_(std::make_shared<Writer>(fd)) {}

StreamOutput::~StreamOutput() {
  std::lock_guard<std::mutex> lock(writer_->mu);
  writer_->closing = true;
  writer_->cv.notify_all();
  if (writer_->thread != nullptr) {
    if (writer_->busy) {
      ::CancelSynchronousIo(writer_->thread);
    }
    ::CloseHandle(writer_->thread);
    writer_->thread = nullptr;
  }
}

bool StreamOutput::ready() const {
  std::lock_guard<std::mutex> lock(writer_->mu);
  return !writer_->busy && !writer_->interrupted && !writer_->failed;
}

bool StreamOutput::write(std::string_view data, std::initializer_list<int>) {
  Writer& w = *writer_;
  std::unique_lock<std::mutex> lock(w.mu);
  // Another caller's write goes first, whole.
  w.cv.wait(lock, [&w] { return !w.busy || w.interrupted; });
  if (w.interrupted || w.failed) {
    return false;
  }
  if (data.empty()) {
    return true;
  }
  if (!w.started) {
    w.started = true;
    auto* held = new std::shared_ptr<Writer>(writer_);
    w.thread = startThread(writerMain, held);
    if (w.thread == nullptr) {
      delete held;
    }
  }
  if (w.thread == nullptr) {
    w.failed = true;
    return false;
  }
  w.data.assign(data);
  w.busy = true;
  w.waiting = true;
  w.cv.notify_all();
  w.cv.wait(lock, [&w] { return !w.busy || w.interrupted; });
  if (w.busy) {
    // A stop while the thread's write waits for the reader: given up, the write is cancelled.
    ::CancelSynchronousIo(w.thread);
    return false;
  }
  return !w.failed;
}

void StreamOutput::interrupt(void* self) {
  Writer& w = *static_cast<StreamOutput*>(self)->writer_;
  std::lock_guard<std::mutex> lock(w.mu);
  w.interrupted = true;
  w.cv.notify_all();
}

}  // namespace lvg::platform

#endif  // _WIN32
