// The cancellation of one invocation: a flag plus the platform's wake signal, so that a signal
// handler (or, on Windows, the console's handler) can cancel it and a wait loop
// (curl_multi_poll, the pause of `wait`) wakes on it at once.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/wakeup.h"

namespace lvg::util {

class Cancel {
 public:
  Cancel() = default;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Async-signal-safe on POSIX: sets the flag and makes fd() readable. Later calls change
  // nothing.
  void cancel() noexcept;
  bool cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }
  // Readable once cancelled; never read from, so it stays readable. -1 where the system has no
  // such descriptor (Windows): a loop there registers a Wake instead.
  int fd() const noexcept { return signal_.fd(); }

  // Sleeps for d, or less when cancelled. Returns false when the sleep ended by cancellation.
  bool sleepFor(std::chrono::nanoseconds d) const;

  // While it lives, `fn(arg)` is called once the invocation is cancelled (at once when it
  // already is), where fd() cannot wake the loop (Windows: curl_multi_wakeup). Nothing where
  // fd() serves.
  class Wake {
   public:
    Wake(const Cancel& ctx, platform::WakeSignal::Callback fn, void* arg);
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

   private:
    const Cancel& ctx_;
    platform::WakeSignal::Callback fn_;
    void* arg_;
  };

 private:
  std::atomic<bool> flag_{false};
  mutable platform::WakeSignal signal_;
};

}  // namespace lvg::util
