// The process entry as a whole program: closed standard streams and a reader that went away.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace {

struct ShellRun {
  int status = -1;
  std::string err;
};

// Runs a bash command line with LVG set to the binary; returns its exit status and stderr.
ShellRun shell(const std::string& script) {
  lvg::testing::TempDir dir;
  std::string errFile = dir.file("err");
  std::string cmd = "LVG='" LVG_BINARY "' bash -c '" + script + "' 2>" + errFile;
  int raw = std::system(cmd.c_str());
  ShellRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = lvg::testing::readFile(errFile);
  return r;
}

TEST(ProcessEntry, ClosedStdinIsAReadErrorNotOurOwnPipe) {
  lvg::testing::TempDir dir;
  ShellRun r = shell("\"$LVG\" setup --url https://gateway.example.com --config " +
                     dir.file("c.json") + " <&-");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "用户 Key（至少 32 个可打印字符，输入不会回显）: lvg: 读取输入失败: read /dev/stdin: bad "
      "file descriptor\n");
}

TEST(ProcessEntry, ClosedOrVanishedStdoutEndsQuietly) {
  // A closed stdout and a reader that exits early: no signal death, the status is Run's.
  EXPECT_EQ(shell("\"$LVG\" version >&-").status, 0);
  // The reader is gone before lvg writes: the write fails with EPIPE instead of killing lvg.
  ShellRun piped = shell("{ sleep 0.2; \"$LVG\" help; } | true; exit ${PIPESTATUS[0]}");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

}  // namespace
