// The POSIX side of streams.h: the descriptors themselves, and poll beside the stops.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/streams.h"

namespace lvg::platform {

// Checks 0, 1 and 2 in ascending order, so the lowest free descriptor that open takes is always
// the one being filled: with 0 and 2 closed, the first open gets 0 and the second gets 2.
bool fillClosedStandardStreams(std::array<bool, 3>& closed) {
  closed = {};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      closed[static_cast<size_t>(fd)] = true;
      // open returns the lowest free descriptor, which is this one.
      int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // Any other number means this slot was not the lowest free one; that descriptor is closed
      // again so nothing leaks, and the call fails.
      if (got != fd && got >= 0) {
        ::close(got);
        return false;
      }
      if (got < 0) {
        return false;
      }
    }
  }
  return true;
}

ptrdiff_t readStream(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }

ptrdiff_t writeStream(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

struct StreamInput::Reader {};

StreamInput::StreamInput(int fd) : fd_(fd) {}
StreamInput::~StreamInput() = default;

ptrdiff_t StreamInput::read(char* buf, size_t len, std::initializer_list<int> stops) {
  // At most three stops fit beside the stream; any further ones are not watched.
  pollfd p[4] = {{fd_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t n = 1;
  for (int s : stops) {
    if (n < 4) {
      p[n++].fd = s;
    }
  }
  if (::poll(p, n, -1) < 0) {
    return -1;
  }
  // Stops are checked before the stream, so a stop wins even when data is also waiting.
  for (nfds_t i = 1; i < n; ++i) {
    if (p[i].revents != 0) {
      return kStopped;
    }
  }
  if (p[0].revents == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::read(fd_, buf, len);
}

void StreamInput::interrupt(void*) {}

struct StreamOutput::Writer {};

StreamOutput::StreamOutput(int fd) : fd_(fd) {}
StreamOutput::~StreamOutput() = default;

// A zero timeout makes this a check that never blocks.
bool StreamOutput::ready() const {
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

bool StreamOutput::write(std::string_view data, std::initializer_list<int> stops) {
  while (!data.empty()) {
    pollfd p[4] = {{fd_, POLLOUT, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 1;
    for (int s : stops) {
      if (n < 4) {
        p[n++].fd = s;
      }
    }
    int r = ::poll(p, n, -1);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    for (nfds_t i = 1; i < n; ++i) {
      if (p[i].revents != 0) {
        return false;
      }
    }
    // POLLHUP still falls through to the write below, which then fails (EPIPE once SIGPIPE is
    // ignored) and ends the call.
    if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) {
      return false;
    }
    if ((p[0].revents & (POLLOUT | POLLHUP)) == 0) {
      continue;
    }
    // A pipe that reports room takes PIPE_BUF bytes without blocking.
    const size_t piece = std::min<size_t>(data.size(), PIPE_BUF);
    ssize_t w = ::write(fd_, data.data(), piece);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return false;
    }
    // A short write drops only what was taken; the rest waits for the next poll.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

void StreamOutput::interrupt(void*) {}

}  // namespace lvg::platform

#endif  // !_WIN32
