#include "util/input_wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>

#include "platform/files.h"
#include "platform/input.h"

namespace lvg::util {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gHideEnd{false};
std::atomic<bool> gDuplicate{false};

// The descriptor /dev/stdin or /dev/fd/N names, or -1.
int namedDescriptor(const std::string& path) {
  if (path == "/dev/stdin") {
    return 0;
  }
  constexpr std::string_view kPrefix = "/dev/fd/";
  if (!path.starts_with(kPrefix) || path.size() == kPrefix.size() ||
      path.size() > kPrefix.size() + 4) {
    return -1;
  }
  int fd = 0;
  for (char c : std::string_view(path).substr(kPrefix.size())) {
    if (c < '0' || c > '9') {
      return -1;
    }
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

}  // namespace

platform::NativeHandle openInput(const std::string& path, bool noControllingTerminal) {
  if (const int named = gDuplicate ? namedDescriptor(path) : -1; named >= 0) {
    return platform::duplicateDescriptor(named);
  }
  return platform::openForReading(
             platform::DirRef::workingDirectory(), path,
             {.nonBlocking = true, .noControllingTerminal = noControllingTerminal})
      .release();
}

InputWait::InputWait(platform::NativeHandle fd, bool awaitWriter)
    : fd_(fd), blocking_(platform::readsWait(fd)), awaitWriter_(awaitWriter) {}

void InputWait::hideEndFromPollForTesting(bool hide) { gHideEnd = hide; }

void InputWait::duplicateOnOpenForTesting(bool duplicate) { gDuplicate = duplicate; }

std::chrono::milliseconds InputWait::recheckAfter() const {
  return pollFd() >= 0 ? kRecheck : platform::kInputLookInterval;
}

int InputWait::pollFd() const { return platform::pollableDescriptor(fd_); }

InputWait::Polled InputWait::poll(int timeoutMs, int cancelFd) const {
  // An interrupted poll reports nothing; the caller looks at the cancellation and asks again.
  const platform::InputEvents events =
      platform::pollInput(fd_, std::chrono::milliseconds(timeoutMs), cancelFd);
  if (events.unservable) {
    return Polled::kUnpollable;
  }
  const bool hangUp = events.hangUp && !(empty_ && gHideEnd);
  return events.data || hangUp ? Polled::kReadable : Polled::kNothing;
}

bool InputWait::ready() {
  if (!blocking_ && !awaitWriter_ && !empty_) {
    return true;
  }
  const Polled polled = poll(0, -1);
  if (blocking_) {
    // A device poll does not serve leaves nothing to wait on: the read blocks as it would.
    return polled != Polled::kNothing;
  }
  if (awaitWriter_) {
    awaitWriter_ = polled == Polled::kNothing;
    return !awaitWriter_;
  }
  return polled == Polled::kReadable || Clock::now() - emptySince_ >= kRecheck;
}

void InputWait::afterRead(ssize_t n, int err) {
  empty_ = n < 0 && (err == EAGAIN || err == EWOULDBLOCK);
  if (empty_) {
    emptySince_ = Clock::now();
  }
}

InputWait::Outcome InputWait::wait(const Cancel& ctx, Clock::time_point end) {
  for (;;) {
    if (ctx.cancelled()) {
      return Outcome::kCancelled;
    }
    if (ready()) {
      return Outcome::kReady;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      return Outcome::kTimedOut;
    }
    const auto turn = std::min(left, recheckAfter());
    // Wakes on data, an end, the cancellation or the turn's end; a device poll does not serve
    // would wake it at once, so the turn is slept instead. Where the cancellation has no
    // descriptor (Windows), the turn is short and the flag is looked at after it.
    if (poll(static_cast<int>(turn.count()), ctx.fd()) == Polled::kUnpollable) {
      ctx.sleepFor(turn);
    }
  }
}

}  // namespace lvg::util
