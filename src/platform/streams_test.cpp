#include "platform/streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/wakeup.h"

#if defined(_WIN32)
// clang-format off: <windows.h> must come before the headers that build on it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// clang-format on
#else
#include <unistd.h>

#include <csignal>
#endif

namespace lvg::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe as two descriptors (on Windows the C runtime's, over an anonymous pipe of 4 KiB), each
// closed once.
struct Pipe {
  int readFd = -1;
  int writeFd = -1;

  Pipe() {
#if defined(_WIN32)
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (::CreatePipe(&r, &w, nullptr, 4096)) {
      readFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
      writeFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
    }
#else
    int fds[2];
    if (::pipe(fds) == 0) {
      readFd = fds[0];
      writeFd = fds[1];
    }
#endif
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  static void closeFd(int& fd) {
    if (fd >= 0) {
#if defined(_WIN32)
      ::_close(fd);
#else
      ::close(fd);
#endif
      fd = -1;
    }
  }
  void closeRead() { closeFd(readFd); }
  void closeWrite() { closeFd(writeFd); }
};

// Everything the read end gives until its end.
std::string drain(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ptrdiff_t n = readStream(fd, buf, sizeof buf);
    if (n <= 0) {
      return all;
    }
    all.append(buf, static_cast<size_t>(n));
  }
}

TEST(Streams, CompleteUtf8PrefixHoldsBackOnlyACutSequence) {
  const std::string han = "\xE4\xB8\xAD";       // 中
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600
  const struct {
    std::string text;
    size_t complete;
  } cases[] = {
      {"", 0},
      {"abc\n", 4},
      {"a" + han, 4},
      {"a" + han.substr(0, 2), 1},
      {"a" + han.substr(0, 1), 1},
      {face, 4},
      {face.substr(0, 3), 0},
      {face.substr(0, 2), 0},
      {"x" + face.substr(0, 1), 1},
      {"\xC3", 0},          // the lead of é alone
      {"\xC3\xA9", 2},      // é
      {"a\xFF", 2},         // never a lead: nothing to wait for
      {"a\xC0", 2},         // an overlong lead: invalid, not waited for
      {"a\xF5", 2},         // beyond U+10FFFF: invalid
      {"a\x80", 2},         // a stray continuation byte
      {"\x80\x80\x80", 3},  // three continuation bytes: nothing can complete them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completeUtf8Prefix(c.text), c.complete) << testing::PrintToString(c.text);
  }
}

TEST(Streams, PipeGetsTheExactBytes) {
  Pipe p;
  ASSERT_GE(p.readFd, 0);
  // Line ends, a CR of its own, Chinese text, a NUL and a byte that is not UTF-8: all as written.
  const std::string text = std::string("第一行\n2\r\n\x00\xFF", 15) + "末行\n";
  ASSERT_EQ(writeStream(p.writeFd, text.data(), text.size()), static_cast<ptrdiff_t>(text.size()));
  p.closeWrite();
  EXPECT_EQ(drain(p.readFd), text);
}

TEST(Streams, BadStreamFailsWithEbadf) {
  char c = 0;
  errno = 0;
  EXPECT_EQ(readStream(-1, &c, 1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(writeStream(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

// What read() gives until the end, or a failure, at most `limit` reads.
std::string readAll(StreamInput& in, std::initializer_list<int> stops) {
  std::string all;
  char buf[7];
  for (int i = 0; i < 1000; ++i) {
    const ptrdiff_t n = in.read(buf, sizeof buf, stops);
    if (n == -1 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

TEST(StreamInput, ReadsEverythingThenTheEnd) {
  Pipe p;
  ASSERT_GE(p.readFd, 0);
  WakeSignal stop;
  StreamInput in(p.readFd);
  stop.addCallback(StreamInput::interrupt, &in);
  const std::string text = "{\"jsonrpc\":\"2.0\"}\n第二条\n";
  std::thread writer([&] {
    // In pieces, with pauses: the reader waits for each.
    for (size_t i = 0; i < text.size(); i += 5) {
      const std::string_view piece = std::string_view(text).substr(i, 5);
      ASSERT_EQ(writeStream(p.writeFd, piece.data(), piece.size()),
                static_cast<ptrdiff_t>(piece.size()));
      std::this_thread::sleep_for(2ms);
    }
    p.closeWrite();
  });
  EXPECT_EQ(readAll(in, {stop.fd()}), text);
  writer.join();
  stop.removeCallback(StreamInput::interrupt, &in);
}

TEST(StreamInput, StopEndsAWaitingReadAtOnceAndEveryLaterOne) {
  Pipe p;
  ASSERT_GE(p.readFd, 0);
  WakeSignal stop;
  StreamInput in(p.readFd);
  stop.addCallback(StreamInput::interrupt, &in);
  std::thread raiser([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.raise();
  });
  const auto start = Clock::now();
  char buf[16];
  // Nothing is ever written and the writer stays: only the stop can end the read.
  EXPECT_EQ(in.read(buf, sizeof buf, {stop.fd()}), StreamInput::kStopped);
  EXPECT_LT(Clock::now() - start, 1s);
  raiser.join();
  ASSERT_EQ(writeStream(p.writeFd, "x", 1), 1);
  EXPECT_EQ(in.read(buf, sizeof buf, {stop.fd()}), StreamInput::kStopped);
  stop.removeCallback(StreamInput::interrupt, &in);
}

TEST(StreamOutput, WritesWholeAndInOrder) {
  Pipe p;
  ASSERT_GE(p.readFd, 0);
  WakeSignal stop;
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "消息 " + std::to_string(i) + "\n";
  }
  std::string got;
  std::thread reader([&] { got = drain(p.readFd); });
  {
    StreamOutput out(p.writeFd);
    stop.addCallback(StreamOutput::interrupt, &out);
    EXPECT_TRUE(out.ready());
    // More than the pipe holds: the write waits for the reader, piece by piece.
    EXPECT_TRUE(out.write(text, {stop.fd()}));
    EXPECT_TRUE(out.write("", {stop.fd()}));
    stop.removeCallback(StreamOutput::interrupt, &out);
  }
  p.closeWrite();
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(StreamOutput, StopEndsAWriteNobodyReads) {
  Pipe p;
  ASSERT_GE(p.readFd, 0);
  WakeSignal stop;
  StreamOutput out(p.writeFd);
  stop.addCallback(StreamOutput::interrupt, &out);
  std::thread raiser([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.raise();
  });
  const auto start = Clock::now();
  // Far more than any pipe holds, and the read end is never read.
  EXPECT_FALSE(out.write(std::string(size_t{4} << 20, 'x'), {stop.fd()}));
  EXPECT_LT(Clock::now() - start, 1s);
  raiser.join();
  EXPECT_FALSE(out.write("y", {stop.fd()}));
  stop.removeCallback(StreamOutput::interrupt, &out);
}

TEST(StreamOutput, WriteToAPipeWithoutReaderFails) {
  Pipe p;
  ASSERT_GE(p.readFd, 0);
  p.closeRead();
#if !defined(_WIN32)
  // As in the programs, which ignore it: the write fails with EPIPE instead.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
#endif
  WakeSignal stop;
  StreamOutput out(p.writeFd);
  stop.addCallback(StreamOutput::interrupt, &out);
  EXPECT_FALSE(out.write("lost\n", {stop.fd()}));
  stop.removeCallback(StreamOutput::interrupt, &out);
#if !defined(_WIN32)
  std::signal(SIGPIPE, previous);
#endif
}

}  // namespace
}  // namespace lvg::platform
