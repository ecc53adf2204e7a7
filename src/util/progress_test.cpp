#include "util/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "support/pty.h"
#include "support/temp_dir.h"

namespace lvg::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::PtyOptions;
using testing::PtyPair;
using testing::renderScreen;
using testing::runOnPty;

constexpr int64_t kMiB = 1048576;

// A clock that moves only when the test says so, and counts how often it is read.
struct FakeClock {
  ProgressClock::time_point now{seconds(1000)};
  int reads = 0;

  void advance(ProgressClock::duration d) { now += d; }
  ProgressLine::Env env(bool foreground = true) {
    ProgressLine::Env e;
    e.now = [this] {
      ++reads;
      return now;
    };
    e.foreground = [foreground](int) { return foreground; };
    e.controlling = [foreground](int) { return foreground; };
    return e;
  }
};

// The texts of the frames in `bytes` ("\r" text "\x1b[K"), erasures left out.
std::vector<std::string> frames(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = bytes.find('\r', pos)) != std::string::npos) {
    size_t end = bytes.find("\x1b[K", pos);
    if (end == std::string::npos) {
      break;
    }
    if (end > pos + 1) {
      out.push_back(bytes.substr(pos + 1, end - pos - 1));
    }
    pos = end;
  }
  return out;
}

TEST(ProgressFormatTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {seconds(0), "0秒"},     {seconds(45), "45秒"},     {milliseconds(59999), "59秒"},
      {seconds(60), "1分0秒"}, {seconds(134), "2分14秒"}, {seconds(3723), "1小时2分3秒"},
      {seconds(-5), "0秒"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
  }
}

TEST(ProgressFormatTest, Transfers) {
  struct Case {
    const char* verb;
    const char* name;
    int64_t done;
    std::optional<int64_t> total;
    std::optional<double> rate;
    const char* text;
  };
  const Case cases[] = {
      {"下载", "A1", 12 * kMiB, 48 * kMiB, 4.0 * kMiB,
       "下载 A1：12.0/48.0 MiB（25%），4.0 MiB/s，约 9 秒"},
      // The remaining time is rounded up.
      {"下载", "A1", 12 * kMiB, 48 * kMiB, 3.95 * kMiB,
       "下载 A1：12.0/48.0 MiB（25%），3.9 MiB/s，约 10 秒"},
      // Rounded down: nearly done is never shown as done.
      {"下载", "A1", 48 * kMiB - 1, 48 * kMiB, std::nullopt, "下载 A1：47.9/48.0 MiB（99%）"},
      {"下载", "A1", 48 * kMiB, 48 * kMiB, 3.0 * kMiB, "下载 A1：48.0/48.0 MiB（100%），3.0 MiB/s"},
      // One byte beyond the recorded size (the cut-off) stays at 100%.
      {"下载", "A1", 48 * kMiB + 1, 48 * kMiB, std::nullopt, "下载 A1：48.0/48.0 MiB（100%）"},
      {"下载", "A1", 0, 100 * kMiB, 1.0 * kMiB,
       "下载 A1：0.0/100.0 MiB（0%），1.0 MiB/s，约 1分40秒"},
      {"下载", "A1", 0, 100 * kMiB, 0.0, "下载 A1：0.0/100.0 MiB（0%），0.0 KiB/s"},
      // Below 1 MiB the sizes, and below 1 MiB/s the rate, are in KiB.
      {"上传", "photo.png", 300 * 1024, 600 * 1024, 100.0 * 1024,
       "上传 photo.png：300.0/600.0 KiB（50%），100.0 KiB/s，约 3 秒"},
      {"上传", "photo.png", 3407872, 10328474, std::nullopt, "上传 photo.png：3.2/9.8 MiB（32%）"},
      // No size known: no percentage, no remaining time.
      {"下载", "A1", 5 * kMiB, std::nullopt, 2.0 * kMiB, "下载 A1：5.0 MiB，2.0 MiB/s"},
      {"下载", "A1", 512, 0, std::nullopt, "下载 A1：0.5 KiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTransfer(c.verb, c.name, c.done, c.total, c.rate), c.text) << c.text;
  }
}

TEST(ProgressFormatTest, Waiting) {
  EXPECT_EQ(formatWaiting("T1", "generating", seconds(134)),
            "等待任务 T1：generating，已等待 2分14秒");
  EXPECT_EQ(formatWaiting("T1", "queued", seconds(45)), "等待任务 T1：queued，已等待 45秒");
}

TEST(ProgressFormatTest, SanitisesGatewayAndUserTexts) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"A\x1b[31m1", "A?[31m1"},   // ESC
      {"a\r\n\tb\x7f", "a???b?"},  // C0 and DEL
      {"x\xc2\x9b"
       "2J",
       "x?2J"},  // C1 CSI
      {"gpj.\xe2\x80\xae"
       "exe",
       "gpj.?exe"},  // bidi override
      {"a\xe2\x81\xa6"
       "b",
       "a?b"},                           // bidi isolate
      {"\xff\xc3", "??"},                // invalid UTF-8
      {"照片 1.png", "照片 1.png"},      // CJK and the ASCII space stay
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeForTerminal(c.in), c.out) << c.in;
  }
  EXPECT_EQ(formatWaiting("T\x1b]0;x\x07", "run\x1b[2J", seconds(1)),
            "等待任务 T?]0;x?：run?[2J，已等待 1秒");
  EXPECT_EQ(formatTransfer("上传", "a\nb.png", 0, std::nullopt, std::nullopt),
            "上传 a?b.png：0.0 KiB");
}

TEST(ProgressFormatTest, CutsByDisplayWidth) {
  struct Case {
    const char* text;
    int columns;
    const char* cut;
  };
  const Case cases[] = {
      {"ab下c", 4, "ab下"},           {"ab下c", 3, "ab"},
      {"ab下c", 5, "ab下c"},          {"abc", 0, ""},
      {"e\xcc\x81x", 1, "e\xcc\x81"}, {"（25%）", 6, "（25%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutToColumns(c.text, c.columns), c.cut) << c.text << " " << c.columns;
  }
  EXPECT_EQ(displayWidth("下载 A1：12.3"), 13);
}

TEST(ProgressTerminalTest, InactiveWhereStderrIsNoForegroundTerminal) {
  testing::TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int file = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
  int devNull = ::open("/dev/null", O_WRONLY);
  // A terminal, but not this process's controlling one.
  auto pty = PtyPair::open(80);
  ASSERT_TRUE(pty);
  for (int fd : {pipeFds[1], file, devNull, pty->slave(), -1}) {
    FakeClock clock;
    ProgressLine::Env env = clock.env();
    env.foreground = isForegroundTerminal;
    env.controlling = isControllingTerminal;
    StringWriter out;
    {
      ProgressLine line(out, fd, env);
      line.start();
      clock.advance(seconds(5));
      line.transfer("下载", "A1", kMiB, 2 * kMiB);
      line.waiting("T1", "queued");
      line.clear();
      EXPECT_FALSE(line.active()) << fd;
    }
    EXPECT_EQ(out.str(), "") << fd;
    EXPECT_EQ(clock.reads, 0) << fd;
  }
  EXPECT_EQ(pty->drain(), "");
  for (int fd : {pipeFds[0], pipeFds[1], file, devNull}) {
    ::close(fd);
  }
}

TEST(ProgressTerminalTest, ForegroundOnlyOnTheControllingTerminal) {
  for (bool background : {false, true}) {
    PtyOptions options;
    options.background = background;
    auto r = runOnPty([] { return isForegroundTerminal(STDERR_FILENO) ? 0 : 1; }, options);
    EXPECT_EQ(r.status, background ? 1 : 0);
  }
}

TEST(ProgressTerminalTest, ColumnsFromTheTerminal) {
  auto pty = PtyPair::open(37);
  ASSERT_TRUE(pty);
  EXPECT_EQ(terminalColumns(pty->slave()), 37);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(terminalColumns(pipeFds[1]), kDefaultColumns);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(ProgressLineTest, QuietDuringTheFirstSecond) {
  FakeClock clock;
  StringWriter out;
  ProgressLine line(out, -1, clock.env());
  line.start();
  clock.advance(milliseconds(999));
  line.transfer("下载", "A1", kMiB, 4 * kMiB);
  line.waiting("T1", "queued");
  EXPECT_EQ(out.str(), "");
  clock.advance(milliseconds(1));
  line.waiting("T1", "queued");
  EXPECT_EQ(out.str(), "\r等待任务 T1：queued，已等待 1秒\x1b[K");
}

TEST(ProgressLineTest, NothingBeforeStart) {
  FakeClock clock;
  StringWriter out;
  ProgressLine line(out, -1, clock.env());
  clock.advance(seconds(5));
  line.waiting("T1", "queued");
  EXPECT_FALSE(line.active());
  EXPECT_EQ(out.str(), "");
}

TEST(ProgressLineTest, RedrawsOnlyWhenTheTextChanges) {
  FakeClock clock;
  StringWriter out;
  ProgressLine line(out, -1, clock.env());
  line.start();
  clock.advance(milliseconds(1200));
  line.waiting("T1", "queued");
  clock.advance(milliseconds(500));
  line.waiting("T1", "queued");  // still "1秒"
  clock.advance(milliseconds(500));
  line.waiting("T1", "queued");
  line.waiting("T1", "queued");
  line.waiting("T1", "generating");
  EXPECT_EQ(frames(out.str()), (std::vector<std::string>{"等待任务 T1：queued，已等待 1秒",
                                                         "等待任务 T1：queued，已等待 2秒",
                                                         "等待任务 T1：generating，已等待 2秒"}));
}

TEST(ProgressLineTest, TransferFramesAtMostFourASecond) {
  FakeClock clock;
  StringWriter out;
  ProgressLine line(out, -1, clock.env());
  line.start();
  // A call every 50 ms for 3 seconds, with bytes moving all the time.
  for (int i = 0; i <= 60; ++i) {
    line.transfer("下载", "A1", int64_t{i} * 100000, 100 * kMiB);
    clock.advance(milliseconds(50));
  }
  // Frames at 1.00, 1.25, ... 3.00 seconds.
  EXPECT_EQ(frames(out.str()).size(), 9u);
}

TEST(ProgressLineTest, RateOverTheRecentWindow) {
  FakeClock clock;
  StringWriter out;
  ProgressLine line(out, -1, clock.env());
  line.start();
  int64_t done = 0;
  for (int i = 0; i < 12; ++i) {  // 3 seconds at 1 MiB/s
    line.transfer("下载", "A1", done, 10 * kMiB);
    clock.advance(milliseconds(250));
    done += kMiB / 4;
  }
  line.transfer("下载", "A1", done, 10 * kMiB);
  EXPECT_EQ(frames(out.str()).back(), "下载 A1：3.0/10.0 MiB（30%），1.0 MiB/s，约 7 秒");
  // Stalled for longer than the window: the rate falls to zero and the estimate goes.
  for (int i = 0; i < 24; ++i) {
    clock.advance(milliseconds(250));
    line.transfer("下载", "A1", done, 10 * kMiB);
  }
  EXPECT_EQ(frames(out.str()).back(), "下载 A1：3.0/10.0 MiB（30%），0.0 KiB/s");
}

TEST(ProgressLineTest, CutToTheTerminalWidthLeavingTheLastColumn) {
  auto pty = PtyPair::open(20);
  ASSERT_TRUE(pty);
  FakeClock clock;
  StringWriter out;
  ProgressLine line(out, pty->slave(), clock.env());
  line.start();
  clock.advance(seconds(134));
  line.waiting("T1", "generating");
  // 19 columns: "等待任务" 8, " T1" 3, "：" 2, "genera" 6.
  EXPECT_EQ(out.str(), "\r等待任务 T1：genera\x1b[K");
}

TEST(ProgressLineTest, ErasedBeforeEveryOtherWriteAndAtTheEnd) {
  FakeClock clock;
  StringWriter err;
  {
    ProgressLine line(err, -1, clock.env());
    ProgressClearingWriter guarded(err, line);
    line.start();
    guarded.write("before\n");  // nothing drawn: passed through unchanged
    clock.advance(seconds(2));
    line.waiting("T1", "queued");
    guarded.write("lvg: 失败\n");
    guarded.write("lvg: 等待已中止。\n");  // already erased: no second erase
    line.waiting("T1", "queued");          // drawn again after the message
    EXPECT_EQ(
        err.str(),
        "before\n\r等待任务 T1：queued，已等待 2秒\x1b[K\r\x1b[Klvg: 失败\nlvg: 等待已中止。\n"
        "\r等待任务 T1：queued，已等待 2秒\x1b[K");
  }
  // The destructor erased the last frame.
  EXPECT_EQ(renderScreen(err.str()), "before\nlvg: 失败\nlvg: 等待已中止。\n");
}

TEST(ProgressLineTest, StopEndsTheLine) {
  FakeClock clock;
  StringWriter err;
  ProgressLine line(err, -1, clock.env());
  line.start();
  clock.advance(seconds(2));
  line.transfer("上传", "a.png", kMiB, 2 * kMiB);
  line.stop();
  clock.advance(seconds(2));
  line.transfer("上传", "a.png", 2 * kMiB, 2 * kMiB);
  EXPECT_FALSE(line.active());
  EXPECT_EQ(frames(err.str()).size(), 1u);
  EXPECT_EQ(renderScreen(err.str()), "");
}

TEST(ProgressLineTest, StatusRequestTakenOnce) {
  (void)takeProgressStatusRequest();
  EXPECT_FALSE(takeProgressStatusRequest());
  requestProgressStatus();
  requestProgressStatus();  // two presses before an update: one status line
  EXPECT_TRUE(takeProgressStatusRequest());
  EXPECT_FALSE(takeProgressStatusRequest());
}

// Ctrl-T (SIGINFO) during an operation: the current text as a line of its own, then the live
// line again below it, whatever the quiet second and the frame gap say.
TEST(ProgressLineTest, StatusRequestWritesALineThenRedraws) {
  struct Case {
    const char* what;
    bool foreground;
    bool beforeStart;      // the request came before start(), and none since
    milliseconds updates;  // updates every 100 ms up to here, then the one after the request
    bool waiting;          // waiting() rather than transfer()
    const char* out;
  };
  const Case cases[] = {
      {"during the quiet second", true, false, milliseconds(300), false,
       "\r下载 A1：1.0/4.0 MiB（25%）\x1b[K\n\r下载 A1：1.0/4.0 MiB（25%）\x1b[K"},
      {"between two frames", true, false, milliseconds(1100), false,
       "\r下载 A1：1.0/4.0 MiB（25%），0.0 KiB/s\x1b[K"  // the frame at 1 s
       "\r下载 A1：1.0/4.0 MiB（25%），0.0 KiB/s\x1b[K\n"
       "\r下载 A1：1.0/4.0 MiB（25%），0.0 KiB/s\x1b[K"},
      {"waiting for a task during the quiet second", true, false, milliseconds(300), true,
       "\r等待任务 T1：queued，已等待 0秒\x1b[K\n\r等待任务 T1：queued，已等待 0秒\x1b[K"},
      {"waiting for a task", true, false, milliseconds(1500), true,
       "\r等待任务 T1：queued，已等待 1秒\x1b[K"
       "\r等待任务 T1：queued，已等待 1秒\x1b[K\n\r等待任务 T1：queued，已等待 1秒\x1b[K"},
      {"in the background", false, false, milliseconds(1100), false, ""},
      {"before the operation began", true, true, milliseconds(300), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    bool pending = c.beforeStart;
    ProgressLine::Env env = clock.env(c.foreground);
    env.controlling = [](int) { return true; };
    env.statusRequested = [&pending] { return std::exchange(pending, false); };
    StringWriter err;
    ProgressLine line(err, -1, env);
    line.start();
    // No byte moves: the rate, once measured, is nothing a second.
    auto update = [&] {
      if (c.waiting) {
        line.waiting("T1", "queued");
      } else {
        line.transfer("下载", "A1", kMiB, 4 * kMiB);
      }
    };
    for (milliseconds at{0}; at < c.updates; at += milliseconds(100)) {
      clock.advance(milliseconds(100));
      update();
    }
    pending = !c.beforeStart;
    update();
    EXPECT_EQ(err.str(), c.out);
    EXPECT_FALSE(pending);
  }
}

TEST(ProgressLineTest, StatusLineStaysOnTheScreen) {
  FakeClock clock;
  bool pending = false;
  ProgressLine::Env env = clock.env();
  env.statusRequested = [&pending] { return std::exchange(pending, false); };
  StringWriter err;
  {
    ProgressLine line(err, -1, env);
    ProgressClearingWriter guarded(err, line);
    line.start();
    clock.advance(seconds(3));
    line.waiting("T1", "queued");
    // What the kernel writes for Ctrl-T, after the drawn frame.
    err.write("load: 0.52  cmd: lvg 4242 running 0.01u 0.00s\n");
    pending = true;
    clock.advance(seconds(2));
    line.waiting("T1", "generating");
    guarded.write("lvg: 等待已中止。\n");
  }
  EXPECT_EQ(renderScreen(err.str()),
            "等待任务 T1：queued，已等待 3秒load: 0.52  cmd: lvg 4242 running 0.01u 0.00s\n"
            "等待任务 T1：generating，已等待 5秒\n"
            "lvg: 等待已中止。\n");
}

// A slow transfer that fails, as a command would run it: the line on standard error, then the
// failure message through the guarded stream. Returns the exit status.
int slowTransferThatFails(int errFd) {
  FakeClock clock;
  ProgressLine::Env env = clock.env();
  env.foreground = isForegroundTerminal;
  env.controlling = isControllingTerminal;
  FdWriter err(errFd);
  ProgressLine line(err, errFd, env);
  ProgressClearingWriter guarded(err, line);
  line.start();
  for (int i = 1; i <= 40; ++i) {
    clock.advance(milliseconds(100));
    line.transfer("下载", "A\x1b[2J1", int64_t{i} * kMiB / 10, 48 * kMiB);
  }
  guarded.write("lvg: 下载中断: 网络请求已取消\n");
  return 1;
}

TEST(ProgressLineTest, TerminalScreenEqualsThePlainOutput) {
  const std::string plain = "lvg: 下载中断: 网络请求已取消\n";

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(slowTransferThatFails(pipeFds[1]), 1);
  ::close(pipeFds[1]);
  std::string piped;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
    piped.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  EXPECT_EQ(piped, plain);

  PtyOptions options;
  options.columns = 40;
  auto fg = runOnPty([] { return slowTransferThatFails(STDERR_FILENO); }, options);
  EXPECT_EQ(fg.status, 1);
  std::vector<std::string> drawn = frames(fg.terminal);
  ASSERT_FALSE(drawn.empty());
  // The first frame one second in, sanitised and cut to 39 columns.
  EXPECT_EQ(drawn.front(),
            cutToColumns("下载 A?[2J1：1.0/48.0 MiB（2%），1.0 MiB/s，约 47 秒", 39));
  EXPECT_EQ(drawn.front(), "下载 A?[2J1：1.0/48.0 MiB（2%），1.0 Mi");
  for (const std::string& f : drawn) {
    EXPECT_LE(displayWidth(f), 39) << f;
  }
  std::string unexpected;
  EXPECT_EQ(renderScreen(fg.terminal, &unexpected), plain);
  EXPECT_EQ(unexpected, "");

  options.background = true;
  auto bg = runOnPty([] { return slowTransferThatFails(STDERR_FILENO); }, options);
  EXPECT_EQ(bg.status, 1);
  EXPECT_EQ(bg.terminal, plain);
}

}  // namespace
}  // namespace lvg::util
