#include "support/pty.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

namespace lvg::testing {
namespace {

TEST(RenderScreenTest, AppliesCarriageReturnsAndErasures) {
  struct Case {
    const char* bytes;
    const char* screen;
  };
  const Case cases[] = {
      {"abc\n", "abc\n"},
      {"abc", "abc"},
      {"\rhello\x1b[K\r\x1b[Klvg: x\n", "lvg: x\n"},
      {"long text\rab\x1b[K", "ab"},
      {"abcdef\rXY", "XYcdef"},
      {"one\ntwo\rT\n", "one\nTwo\n"},
      // A wide character takes two cells; overwriting half of it blanks the other half.
      {"下载\rab", "ab载"},
      {"下载\ra", "a 载"},
      {"ab下\rx\x1b[K", "x"},
      {"e\xcc\x81x", "e\xcc\x81x"},
  };
  for (const Case& c : cases) {
    std::string unexpected;
    EXPECT_EQ(renderScreen(c.bytes, &unexpected), c.screen) << c.bytes;
    EXPECT_EQ(unexpected, "") << c.bytes;
  }
}

TEST(RenderScreenTest, NamesOtherControls) {
  for (const char* bytes : {"a\x1b[31mb", "a\x07",
                            "a\xc2\x9b"
                            "1m",
                            "\x1b]0;t\x07", "\t"}) {
    std::string unexpected;
    renderScreen(bytes, &unexpected);
    EXPECT_NE(unexpected, "") << bytes;
  }
}

TEST(PtyTest, ProgramSeesItsStandardErrorAsForegroundTerminal) {
  PtyOptions options;
  options.columns = 33;
  // Exit status 0 only when stderr is a terminal with the shell's group in the foreground and
  // the size given; stdout is a pipe.
  const std::string script =
      "[ -t 2 ] && [ ! -t 1 ] && [ \"$(stty size <&2)\" = '24 33' ] || exit 9; "
      "printf 'a\\nb' >&2; printf out; exit 3";
  PtyResult r = runOnPty("/bin/sh", {"-c", script}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.terminal, "a\nb");  // no output processing: the bytes as written
  EXPECT_EQ(r.out, "out");
}

TEST(PtyTest, StdoutCanShareTheTerminal) {
  PtyOptions options;
  options.stdoutOnPty = true;
  PtyResult r = runOnPty("/bin/sh", {"-c", "printf 1 >&2; printf 2; printf 3 >&2"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.terminal, "123");
  EXPECT_EQ(r.out, "");
}

TEST(PtyTest, ForegroundAndBackgroundGroups) {
  struct Case {
    bool background;
    int want;
  };
  for (Case c : {Case{false, 0}, Case{true, 1}}) {
    PtyOptions options;
    options.background = c.background;
    PtyResult r = runOnPty(
        [] {
          if (::isatty(STDERR_FILENO) != 1 || ::tcgetpgrp(STDERR_FILENO) < 0) {
            return 2;
          }
          // Writing is still allowed from the background (TOSTOP is off).
          ::write(STDERR_FILENO, "w", 1);
          return ::tcgetpgrp(STDERR_FILENO) == ::getpgrp() ? 0 : 1;
        },
        options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.want) << c.background;
    EXPECT_EQ(r.terminal, "w");
  }
}

TEST(PtyTest, TimeLimitKillsTheChild) {
  PtyOptions options;
  options.timeout = std::chrono::milliseconds(300);
  options.background = true;
  PtyResult r = runOnPty(
      [] {
        for (;;) {
          ::pause();
        }
        return 0;
      },
      options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
}

}  // namespace
}  // namespace lvg::testing
