#include "platform/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace lvg::platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, WaitEndsWhenRaisedFromAnotherThread) {
  WakeSignal s;
  EXPECT_FALSE(s.waitFor(1ms));
  std::thread raiser([&s] {
    std::this_thread::sleep_for(20ms);
    s.raise();
  });
  // Far longer than the raise takes: a signal that does not wake the waiter fails here.
  EXPECT_TRUE(s.waitFor(60s));
  raiser.join();
  // Raised for good: every later waiter sees it at once, and a second raise changes nothing.
  s.raise();
  EXPECT_TRUE(s.waitFor(0ms));
}

#if defined(_WIN32)
TEST(WakeSignal, CallbacksCalledOnceAndAtOnceWhenAlreadyRaised) {
  WakeSignal s;
  std::atomic<int> calls{0};
  auto count = [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); };
  s.addCallback(count, &calls);
  EXPECT_EQ(calls.load(), 0);
  s.raise();
  s.raise();
  EXPECT_EQ(calls.load(), 1);
  s.removeCallback(count, &calls);
  std::atomic<int> late{0};
  s.addCallback(count, &late);
  EXPECT_EQ(late.load(), 1);
  s.removeCallback(count, &late);
}

TEST(WakeSignal, RemovedCallbackNotCalled) {
  WakeSignal s;
  std::atomic<int> calls{0};
  auto count = [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); };
  s.addCallback(count, &calls);
  s.removeCallback(count, &calls);
  s.raise();
  EXPECT_EQ(calls.load(), 0);
}
#else
TEST(WakeSignal, DescriptorReadableOnceRaisedAndAboveStandardOnes) {
  WakeSignal s;
  ASSERT_GT(s.fd(), 2);
  pollfd p{s.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  s.raise();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the byte is never read: it stays readable";
}
#endif

}  // namespace
}  // namespace lvg::platform
