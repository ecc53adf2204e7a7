// Reading what another process feeds — a FIFO, a pipe, a terminal or console, the shell's
// standard input reached as /dev/stdin — so that no read blocks past a cancellation or a
// deadline, a FIFO without a writer yet is not taken for an empty one, and the end is found even
// where poll never reports it. The system's part is platform/input.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/files.h"
#include "util/cancel.h"

namespace lvg::util {

// Opens `path` for reading, close-on-exec and without blocking (a FIFO without a writer would
// block the open itself); a terminal it names does not become the controlling one when
// `noControllingTerminal`. Where opening /dev/stdin or /dev/fd/N hands back a
// duplicate of that descriptor (macOS), O_NONBLOCK does not take: the descriptor blocks, and
// InputWait finds so. On Windows nothing of the kind applies: reads of a file never wait there,
// and those of a pipe or a console always do. platform::kNoHandle with errno on failure.
platform::NativeHandle openInput(const std::string& path, bool noControllingTerminal = false);

// When a read of one input descriptor may be made:
//  - a descriptor that blocks (O_NONBLOCK did not take; it is never set here, because the
//    description may be the shell's): only once poll reports data, an end or an error;
//  - a FIFO before its first writer came (`awaitWriter`): it reads as empty, so only once poll
//    reports something;
//  - otherwise at once. After a read found nothing (EAGAIN), once poll reports something, but
//    never later than kRecheck after that read: macOS's poll never reports the end of a named
//    FIFO once a read found it empty, so only another read can find the end there.
// A device that poll does not serve (POLLNVAL, as macOS answers for terminal devices other than
// ptys) is read as it is when it blocks, and tried again every kRecheck when it does not.
// On Windows a file is read at once; a pipe or a console (whose reads always wait) only once
// platform::pollInput finds data or an end in it, looked at every kInputLookInterval, since no
// wait there wakes on both a pipe and the cancellation; a character device that is no console
// is read as it is.
class InputWait {
 public:
  static constexpr std::chrono::milliseconds kRecheck{100};

  InputWait(platform::NativeHandle fd, bool awaitWriter);

  platform::NativeHandle fd() const { return fd_; }
  bool blocking() const { return blocking_; }

  // Whether a read now neither blocks nor takes a FIFO without a writer for its end. Does not
  // wait.
  bool ready();
  // Called after each read with its result `n` and, when n < 0, its errno `err`.
  void afterRead(ssize_t n, int err);

  enum class Outcome { kReady, kCancelled, kTimedOut };
  // Waits until ready(), the cancellation of `ctx` or `end`, whichever comes first.
  Outcome wait(const Cancel& ctx, std::chrono::steady_clock::time_point end);
  // For a caller that waits in a poll of its own, on pollFd() where that is not -1: the longest
  // it may wait before it asks ready() again (kRecheck; platform::kInputLookInterval where
  // there is no descriptor to wait on).
  std::chrono::milliseconds recheckAfter() const;
  // The descriptor such a caller waits on (the handle itself on POSIX), or -1 (Windows).
  int pollFd() const;

  // Tests on a system whose poll does report the end: hides that report once a read found
  // nothing, as macOS's poll does for a named FIFO.
  static void hideEndFromPollForTesting(bool hide);
  // Tests on a system that opens /dev/stdin and /dev/fd/N anew: openInput hands back a
  // duplicate of the descriptor instead, flags and all, as macOS does.
  static void duplicateOnOpenForTesting(bool duplicate);

 private:
  enum class Polled { kNothing, kReadable, kUnpollable };
  Polled poll(int timeoutMs, int cancelFd) const;

  platform::NativeHandle fd_;
  bool blocking_;
  bool awaitWriter_;
  // The last read found nothing, at emptySince_.
  bool empty_ = false;
  std::chrono::steady_clock::time_point emptySince_;
};

}  // namespace lvg::util
