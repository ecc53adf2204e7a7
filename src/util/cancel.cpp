/*
 * Implements the cancellation: cancel() sets the flag and raises the wake signal only on its first
 * call, sleepFor() waits on that signal in bounded slices, and Wake keeps a callback registered
 * for its own lifetime.
 */
#include "util/cancel.h"

#include <algorithm>

namespace lvg::util {

void Cancel::cancel() noexcept {
  // exchange returns the previous value, so a repeated call returns before raising the signal
  // again.
  if (flag_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  signal_.raise();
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
    // A wait that ends early means the signal fired, and the flag then decides; otherwise the loop
    // waits again, at most a minute each time.
    if (signal_.waitFor(std::min(left, std::chrono::milliseconds(60 * 1000)))) {
      return !cancelled();
    }
  }
}

Cancel::Wake::Wake(const Cancel& ctx, platform::WakeSignal::Callback fn, void* arg)
    : ctx_(ctx), fn_(fn), arg_(arg) {
  ctx_.signal_.addCallback(fn_, arg_);
}

Cancel::Wake::~Wake() { ctx_.signal_.removeCallback(fn_, arg_); }

}  // namespace lvg::util
