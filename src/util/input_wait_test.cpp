#include "util/input_wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/pipe.h"
#include "util/fd.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "support/temp_dir.h"
#endif

namespace lvg::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads once into a small buffer and tells `w`; returns the read's result (-errno on failure).
ptrdiff_t readOnce(InputWait& w) {
  char buf[64];
  ptrdiff_t n = platform::readSome(w.fd(), buf, sizeof buf);
  const int err = errno;
  w.afterRead(n, err);
  return n < 0 ? -err : n;
}

// On every system: a pipe (whose reads wait) is read only once it holds data or its end, so
// that a wait for it ends at the deadline or the cancellation.
TEST(InputWait, PipeIsReadOnlyOnceItHoldsSomething) {
  testing::Pipe p;
  ASSERT_TRUE(p.open());
  InputWait w(p.reader.get(), true);
  EXPECT_TRUE(w.blocking());
  EXPECT_FALSE(w.ready());

  Cancel ctx;
  EXPECT_EQ(w.wait(ctx, Clock::now() + 50ms), InputWait::Outcome::kTimedOut);
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  EXPECT_EQ(w.wait(ctx, Clock::now() + 30s), InputWait::Outcome::kCancelled);
  canceller.join();

  Cancel live;
  std::thread writer([&p] {
    std::this_thread::sleep_for(50ms);
    p.write("ab");
  });
  EXPECT_EQ(w.wait(live, Clock::now() + 30s), InputWait::Outcome::kReady);
  writer.join();
  EXPECT_EQ(readOnce(w), 2);
  EXPECT_FALSE(w.ready());
  p.writer.reset();
  EXPECT_EQ(w.wait(live, Clock::now() + 30s), InputWait::Outcome::kReady);
  EXPECT_EQ(readOnce(w), 0);
}

// A file's reads never wait: it is read at once, to its end.
TEST(InputWait, FileIsReadAtOnce) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("lvg-input-wait-test-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::ofstream(path, std::ios::binary) << "abc";
  Fd f(openInput(path.string()));
  ASSERT_TRUE(f);
  InputWait w(f.get(), false);
  EXPECT_FALSE(w.blocking());
  EXPECT_TRUE(w.ready());
  EXPECT_EQ(readOnce(w), 3);
  EXPECT_TRUE(w.ready());
  EXPECT_EQ(readOnce(w), 0);
  f.reset();
  std::filesystem::remove(path);
}

#if !defined(_WIN32)

// Turns the emulation of macOS's poll on for one scope.
struct HiddenEnd {
  explicit HiddenEnd(bool on) { InputWait::hideEndFromPollForTesting(on); }
  ~HiddenEnd() { InputWait::hideEndFromPollForTesting(false); }
};

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A descriptor that blocks (the shell's standard input, reached as /dev/stdin where that
// duplicates it) is read only once poll reports something, so that a wait for it ends at the
// deadline or the cancellation; its blocking mode, which the shell shares, is left alone.
TEST(InputWait, BlockingDescriptorIsReadOnlyOncePollReportsSomething) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  InputWait w(reader.get(), false);
  ASSERT_TRUE(w.blocking());
  EXPECT_FALSE(w.ready());

  Cancel ctx;
  EXPECT_EQ(w.wait(ctx, Clock::now() + 50ms), InputWait::Outcome::kTimedOut);
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  EXPECT_EQ(w.wait(ctx, Clock::now() + 30s), InputWait::Outcome::kCancelled);
  canceller.join();

  Cancel live;
  ASSERT_EQ(::write(writer.get(), "ab", 2), 2);
  EXPECT_EQ(w.wait(live, Clock::now() + 30s), InputWait::Outcome::kReady);
  EXPECT_EQ(readOnce(w), 2);
  EXPECT_FALSE(w.ready());
  writer.reset();
  EXPECT_TRUE(w.ready());
  EXPECT_EQ(readOnce(w), 0);
  EXPECT_EQ(::fcntl(reader.get(), F_GETFL) & O_NONBLOCK, 0);
}

// A FIFO whose writer leaves after a read found it empty: where poll reports that end (Linux),
// the read may be made at once; where it never does (macOS, emulated), the read is tried again
// within kRecheck, and finds the end long before the deadline.
TEST(InputWait, EndOfFifoIsFoundByReadingWherePollNeverReportsIt) {
  testing::TempDir dir;
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "poll hides the end" : "poll reports the end");
    HiddenEnd emulation(hidden);
    const std::string fifo = dir.file(hidden ? "hidden" : "reported");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Fd reader(openInput(fifo));
    ASSERT_GE(reader.get(), 0);
    Fd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    InputWait w(reader.get(), true);
    ASSERT_FALSE(w.blocking());
    EXPECT_FALSE(w.ready()) << "a FIFO without data read before its writer wrote";

    ASSERT_EQ(::write(writer.get(), "ab", 2), 2);
    EXPECT_TRUE(w.ready());
    EXPECT_EQ(readOnce(w), 2);
    EXPECT_EQ(readOnce(w), -EAGAIN);
    writer.reset();
    EXPECT_EQ(w.ready(), !hidden);
    Cancel ctx;
    EXPECT_EQ(w.wait(ctx, Clock::now() + 30s), InputWait::Outcome::kReady);
    EXPECT_EQ(readOnce(w), 0);
  }
}

// A descriptor poll does not serve (POLLNVAL) is not taken as readable over and over: a wait
// for it sleeps between the tries.
TEST(InputWait, DescriptorPollDoesNotServeIsTriedAgainWithoutSpinning) {
  // A number no descriptor holds: poll answers POLLNVAL for it, as macOS does for a terminal
  // device other than a pty.
  int unused = ::fcntl(0, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(unused, 0);
  ::close(unused);
  InputWait w(unused, false);
  ASSERT_FALSE(w.blocking());
  Cancel ctx;
  const auto cpuBefore = threadCpuTime();
  const auto start = Clock::now();
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    w.afterRead(-1, EAGAIN);
    EXPECT_FALSE(w.ready());
    EXPECT_EQ(w.wait(ctx, Clock::now() + 30s), InputWait::Outcome::kReady);
  }
  const auto waited = Clock::now() - start;
  const auto cpu = threadCpuTime() - cpuBefore;
  EXPECT_GE(waited, kTries * InputWait::kRecheck);
  // A loop that polled without sleeping would have used the processor all that time.
  EXPECT_LT(cpu, waited / 2);
}

#endif  // !_WIN32

}  // namespace
}  // namespace lvg::util
