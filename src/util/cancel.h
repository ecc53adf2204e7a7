// The cancellation of one invocation: a flag plus a self-pipe, so that a signal handler can
// cancel it and a poll loop (curl_multi_poll, the pause of `wait`) can wake on it at once.
#pragma once

#include <atomic>
#include <chrono>

namespace lvg::util {

class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Async-signal-safe: sets the flag and makes fd() readable. Later calls change nothing.
  void cancel() noexcept;
  bool cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }
  // Readable once cancelled; never read from, so it stays readable.
  int fd() const noexcept { return readFd_; }

  // Sleeps for d, or less when cancelled. Returns false when the sleep ended by cancellation.
  bool sleepFor(std::chrono::nanoseconds d) const;

 private:
  std::atomic<bool> flag_{false};
  int readFd_ = -1;
  int writeFd_ = -1;
};

}  // namespace lvg::util
