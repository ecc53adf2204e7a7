// The standard streams: filled when missing, read and written in the bytes the client means, and,
// for the MCP server, read and written so that the end of the session is never held up by the
// other side. A stream is named by its descriptor (0, 1, 2 for the standard ones); on Windows
// 0, 1 and 2 stand for the standard handles (GetStdHandle) and any other number for the C
// runtime's descriptor of that number. POSIX side: streams_posix.cpp; Windows side:
// streams_win32.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace lvg::platform {

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Gives every standard stream that is missing a null device, so that nothing the process opens
// later takes its place: POSIX, each closed descriptor 0, 1, 2 gets /dev/null; Windows, a
// missing or invalid standard handle becomes NUL (SetStdHandle), and the C runtime's three
// descriptors are put in binary mode, so that nothing is ever translated to CR LF. `closed`
// says which were missing. False when one could not be filled.
bool fillClosedStandardStreams(std::array<bool, 3>& closed);

// Reads at most `len` bytes: the count, 0 at the end, or -1 with errno (EINTR included). POSIX:
// read(2). Windows: from a console, the characters typed, in UTF-8 (ReadConsoleW; what does not
// fit `len` is kept for the next read), a line beginning with Ctrl-Z being the end; from a pipe,
// a write of no bytes is not taken for the end.
ptrdiff_t readStream(int fd, void* buf, size_t len);
// Writes at most `len` bytes: the count, or -1 with errno (EINTR included). POSIX: write(2).
// Windows: the bytes as they are (WriteFile: no CR is ever added); to a console, the UTF-8 text
// as UTF-16 through WriteConsoleW, so that any character shows as itself whatever the console's
// code page, with a sequence cut at the end of one write kept (and counted as written) until
// the next write completes it.
ptrdiff_t writeStream(int fd, const void* buf, size_t len);

// The length of the longest prefix of `text` that does not end inside a UTF-8 sequence: an
// incomplete sequence at the end (a lead byte followed by fewer continuation bytes than it
// announces) is left out; invalid bytes count as whole characters. What the console's writer
// keeps for the next write.
inline size_t completeUtf8Prefix(std::string_view text) {
  const size_t n = text.size();
  // The last sequence's lead byte is at most three bytes back; three continuation bytes at the
  // end leave nothing to wait for (a whole four-byte sequence, or bytes that never complete).
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) {
      continue;
    }
    size_t need = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
    }
    return need > back ? n - back : n;
  }
  return n;
}

// A stream read beside the stop signals of a session (the MCP server's input), so that a stop
// ends the wait at once, whatever the writer does. POSIX: poll on the descriptor and the stops'
// descriptors, then read(2). Windows, where a pipe cannot be waited on beside an event: a thread
// of the object's own blocks in ReadFile and hands each piece over; a stop is told by interrupt()
// (registered as a util::Cancel::Wake), and at the end the thread's read is cancelled
// (CancelSynchronousIo) or left to the process's end.
class StreamInput {
 public:
  // What read() returns when a stop came first.
  static constexpr ptrdiff_t kStopped = -2;

  explicit StreamInput(int fd);
  ~StreamInput();
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Waits for data, the end, an error or a stop (a descriptor in `stops` readable, or
  // interrupt()), then reads at most `len` bytes: the count, 0 at the end, kStopped, or -1 with
  // errno (EINTR and EAGAIN: ask again).
  ptrdiff_t read(char* buf, size_t len, std::initializer_list<int> stops);

  // Ends the wait of read() now and of every read after. Called on the thread that stops the
  // session; never from a signal handler (POSIX needs none: the stops' descriptors serve).
  // `self` is the StreamInput.
  static void interrupt(void* self);

  // The Windows side's state, shared with its thread (none on POSIX).
  struct Reader;

 private:
  int fd_;
  std::shared_ptr<Reader> reader_;
};

// A stream written beside the stop signals of a session (the MCP server's output and log), so
// that a reader that takes nothing cannot hold the writer past a stop. POSIX: poll for room on
// the descriptor and the stops' descriptors, then write what fits without blocking. Windows: the
// writes are made by a thread of the object's own while the caller waits for the end or a stop;
// at a stop the caller gives up at once and the thread's write is cancelled
// (CancelSynchronousIo), or left to the process's end.
class StreamOutput {
 public:
  explicit StreamOutput(int fd);
  ~StreamOutput();
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  // Whether a write now would be taken without waiting: POSIX, poll reports room; Windows, no
  // write is under way and no stop came.
  bool ready() const;
  // Writes all of `data`; false when a stop (a descriptor in `stops` readable, or interrupt())
  // came first or the write failed.
  bool write(std::string_view data, std::initializer_list<int> stops);

  // Ends the wait of write() now and makes every later write fail (see StreamInput::interrupt).
  static void interrupt(void* self);

  // The Windows side's state, shared with its thread (none on POSIX).
  struct Writer;

 private:
  int fd_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace lvg::platform
