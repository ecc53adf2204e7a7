/*
 * Wakes waiters once a signal is raised. On Windows, a manual-reset event is set and, under the
 * lock, a list of callbacks runs on the first raise only. On POSIX, one byte is written to a
 * non-blocking pipe whose ends sit above descriptors 0 to 2; waiters poll the read end, which is
 * never drained.
 */
#include "platform/wakeup.h"

#include "platform/ladder.h"

#if defined(LVG_PLATFORM_WINDOWS)
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#endif

namespace lvg::platform {

#if defined(LVG_PLATFORM_WINDOWS)

struct WakeSignal::Callbacks {
  std::mutex mu;
  bool raised = false;
  std::vector<std::pair<Callback, void*>> list;
};

WakeSignal::WakeSignal() : callbacks_(new Callbacks) {
  // Manual reset: once raised it stays so for every waiter.
  event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WakeSignal::~WakeSignal() {
  if (event_ != nullptr) {
    ::CloseHandle(event_);
  }
  delete callbacks_;
}

void WakeSignal::raise() noexcept {
  if (event_ != nullptr) {
    ::SetEvent(event_);
  }
  std::lock_guard<std::mutex> lock(callbacks_->mu);
  // Only the first raise runs the callbacks. They run under the lock, so a callback that calls
  // addCallback or removeCallback on this signal would deadlock on the non-recursive mutex.
  if (std::exchange(callbacks_->raised, true)) {
    return;
  }
  for (auto& [fn, arg] : callbacks_->list) {
    fn(arg);
  }
}

bool WakeSignal::waitFor(std::chrono::milliseconds timeout) const {
  // A negative timeout becomes 0, a single check; the cap keeps the value below INFINITE.
  const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 0x7fffffff));
  if (event_ == nullptr) {
    ::Sleep(ms);
    return false;
  }
  return ::WaitForSingleObject(event_, ms) == WAIT_OBJECT_0;
}

void WakeSignal::addCallback(Callback fn, void* arg) {
  std::lock_guard<std::mutex> lock(callbacks_->mu);
  // The pair is still stored, but raise never calls the list again once raised is set.
  if (callbacks_->raised) {
    fn(arg);
  }
  callbacks_->list.emplace_back(fn, arg);
}

void WakeSignal::removeCallback(Callback fn, void* arg) {
  std::lock_guard<std::mutex> lock(callbacks_->mu);
  auto& list = callbacks_->list;
  // Every equal pair is removed, duplicates included.
  list.erase(std::remove(list.begin(), list.end(), std::make_pair(fn, arg)), list.end());
}

#else

namespace {

// Moves a descriptor above the standard ones: when the process starts with stdin, stdout or
// stderr closed, the pipe must not take their place.
int aboveStandardFds(int fd) {
  if (fd > 2) {
    return fd;
  }
  // The lowest free descriptor from 3 up; on failure the original is still closed and -1 is kept.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

WakeSignal::WakeSignal() {
  int fds[2];
  if (nonBlockingPipe(fds)) {
    readFd_ = aboveStandardFds(fds[0]);
    writeFd_ = aboveStandardFds(fds[1]);
  }
}

WakeSignal::~WakeSignal() {
  if (readFd_ >= 0) {
    ::close(readFd_);
  }
  if (writeFd_ >= 0) {
    ::close(writeFd_);
  }
}

void WakeSignal::raise() noexcept {
  if (writeFd_ >= 0) {
    int saved = errno;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(writeFd_, &b, 1);
    errno = saved;
  }
}

bool WakeSignal::waitFor(std::chrono::milliseconds timeout) const {
  // With readFd_ at -1, poll ignores the entry, waits out the timeout and reports false.
  pollfd p{readFd_, POLLIN, 0};
  // An interrupted poll reports nothing: the caller looks at its flag and asks again.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void WakeSignal::addCallback(Callback, void*) {}
void WakeSignal::removeCallback(Callback, void*) {}

#endif

}  // namespace lvg::platform
