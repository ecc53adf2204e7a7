#include "util/cancel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"

namespace lvg::util {

namespace {

// Moves a descriptor above the standard ones: when the process starts with stdin, stdout or
// stderr closed, the pipe must not take their place.
int aboveStandardFds(int fd) {
  if (fd > 2) {
    return fd;
  }
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

Cancel::Cancel() {
  int fds[2];
  if (platform::nonBlockingPipe(fds)) {
    readFd_ = aboveStandardFds(fds[0]);
    writeFd_ = aboveStandardFds(fds[1]);
  }
}

Cancel::~Cancel() {
  if (readFd_ >= 0) {
    ::close(readFd_);
  }
  if (writeFd_ >= 0) {
    ::close(writeFd_);
  }
}

void Cancel::cancel() noexcept {
  if (flag_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  if (writeFd_ >= 0) {
    int saved = errno;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(writeFd_, &b, 1);
    errno = saved;
  }
}

bool Cancel::sleepFor(std::chrono::nanoseconds d) const {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + d;
  for (;;) {
    if (cancelled()) {
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      // Round the sub-millisecond remainder up so the pause is never shorter than asked.
      if (Clock::now() >= end) {
        return true;
      }
      left = std::chrono::milliseconds(1);
    }
    pollfd p{readFd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000LL * 60)));
    if (r > 0) {
      return !cancelled();
    }
  }
}

}  // namespace lvg::util
