// The POSIX side of input.h: the descriptor's status flags and poll.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>

#include "platform/input.h"

namespace lvg::platform {

bool readsWait(NativeHandle h) {
  const int status = ::fcntl(h, F_GETFL);
  return status >= 0 && (status & O_NONBLOCK) == 0;
}

InputEvents pollInput(NativeHandle h, std::chrono::milliseconds timeout, int wakeFd) {
  // The wake entry is always filled in, but poll is told to look at it only when wakeFd is not
  // negative.
  pollfd p[2] = {{h, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  InputEvents events;
  // A timeout, an interruption, or a readable wake descriptor alone all return empty events, since
  // p[0] reports nothing.
  if (::poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(timeout.count())) <= 0) {
    return events;
  }
  const short revents = p[0].revents;
  // POLLNVAL wins over any other bits.
  if ((revents & POLLNVAL) != 0) {
    events.unservable = true;
    return events;
  }
  // POLLERR counts as data so that the read reports the error.
  events.data = (revents & (POLLIN | POLLERR)) != 0;
  events.hangUp = (revents & POLLHUP) != 0;
  return events;
}

int pollableDescriptor(NativeHandle h) { return h; }

bool descriptorReady(int fd) { return pollInput(fd, std::chrono::milliseconds(0), -1).any(); }

// The copy is the lowest free descriptor, with close-on-exec set.
NativeHandle duplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace lvg::platform

#endif  // !_WIN32
