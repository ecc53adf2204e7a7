// The real binary as a person meets it at a terminal: a shell that stops jobs (Ctrl-Z), moves
// them to the background and back, programs that die by a signal mid-prompt, nohup, and a
// result that cannot reach its reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/job_shell.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKeyPrompt = "用户 Key（至少 32 个可打印字符，输入不会回显）: ";
const std::string kKeyAgain = "输入已中断，请重新输入 Key。\n";
// A key no other byte on the terminal can resemble.
const std::string kTypedKey = "Zq7vXw2RmT9bKc4LpN8sHd3FgJ6yUe5AoQ1tWi0V";

std::string event(const char* what, int sig) {
  return std::string(what) + " " + std::to_string(sig);
}

bool echoOn(const JobShell& sh) {
  auto m = sh.modes();
  return m && (m->c_lflag & ECHO) != 0;
}

// Waits until the prompt has switched echo off.
bool waitEchoOff(const JobShell& sh) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (!echoOn(sh)) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Any 6 bytes of the key on the terminal count as showing it.
void expectKeyNotShown(const std::string& terminal) {
  for (size_t i = 0; i + 6 <= kTypedKey.size(); ++i) {
    ASSERT_EQ(terminal.find(kTypedKey.substr(i, 6)), std::string::npos)
        << "key bytes at " << i << " on the terminal: " << terminal;
  }
}

// Ctrl-Z in the middle of the key, then fg (straight away, or after bg, which stops the job
// again as soon as it touches the terminal): echo stays off for every byte of the key, what
// was typed before the stop is dropped, and the prompt asks again.
TEST(JobControlTest, KeyStaysHiddenAcrossStopAndForeground) {
  for (bool throughBackground : {false, true}) {
    SCOPED_TRACE(throughBackground ? "Ctrl-Z, bg, fg" : "Ctrl-Z, fg");
    TempDir dir;
    TestGateway gw;
    gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
    const std::string config = dir.file("client.json");
    auto sh = JobShell::start(LVG_BINARY, {"--config", config, "setup", "--url", gw.url()}, {});
    ASSERT_TRUE(sh);
    ASSERT_TRUE(sh->waitForText(kKeyPrompt));
    ASSERT_TRUE(waitEchoOff(*sh));
    sh->type(kTypedKey.substr(0, 20));
    sh->type("\x1a");
    ASSERT_EQ(sh->nextEvent(), event("stopped", SIGTSTP));
    EXPECT_TRUE(echoOn(*sh));  // the shell's own modes, for the shell's own prompt
    if (throughBackground) {
      ASSERT_TRUE(sh->background());
      // The prompt needs the terminal: the job stops instead of taking it from the shell. (The
      // shell may see only the stop: a state change not yet reaped is replaced by the next.)
      std::string next = sh->nextEvent();
      if (next == "continued") {
        next = sh->nextEvent();
      }
      EXPECT_EQ(next, event("stopped", SIGTTOU));
      EXPECT_TRUE(echoOn(*sh));
    }
    const size_t mark = sh->terminal().size();
    ASSERT_TRUE(sh->foreground());
    ASSERT_TRUE(sh->waitForText(kKeyAgain + kKeyPrompt, mark)) << sh->terminal();
    EXPECT_FALSE(echoOn(*sh));
    sh->type(kTypedKey + "\r");
    EXPECT_EQ(sh->finish(), 0) << sh->terminal();
    expectKeyNotShown(sh->terminal());
    EXPECT_TRUE(echoOn(*sh));
    EXPECT_EQ(gw.lastRequest().header("Authorization"), "Bearer " + kTypedKey);
    EXPECT_NE(readFile(config).find("\"" + kTypedKey + "\""), std::string::npos);
  }
}

// A signal that ends the process at the hidden prompt puts the terminal's modes back first;
// the shell here (a wrapper, not an interactive shell) does not repair them.
TEST(JobControlTest, EndingSignalAtThePromptRestoresEcho) {
  struct Case {
    const char* name;
    int sig;
    bool typed;  // Ctrl-\ at the keyboard rather than kill
  } cases[] = {
      {"Ctrl-\\", SIGQUIT, true},
      {"SIGALRM", SIGALRM, false},
      {"SIGUSR1", SIGUSR1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto sh = JobShell::start(
        LVG_BINARY,
        {"--config", dir.file("client.json"), "setup", "--url", "https://gateway.example.com"}, {});
    ASSERT_TRUE(sh);
    ASSERT_TRUE(sh->waitForText(kKeyPrompt));
    ASSERT_TRUE(waitEchoOff(*sh));
    sh->type("abc");
    if (c.typed) {
      sh->type("\x1c");
    } else {
      sh->signalJob(c.sig);
    }
    int killedBy = 0;
    EXPECT_EQ(sh->finish(&killedBy), -1);
    EXPECT_EQ(killedBy, c.sig);
    EXPECT_TRUE(echoOn(*sh));
    EXPECT_FALSE(std::filesystem::exists(dir.file("client.json")));
  }
}

// The progress line belongs to the foreground job: after Ctrl-Z and bg, with `stty tostop`, the
// transfer goes on without a byte on the terminal (and without being stopped for one); back in
// the foreground the line is drawn again. A transfer that ends in the background does not erase
// anything either.
TEST(JobControlTest, ProgressLineOnlyInTheForeground) {
  constexpr uint64_t kSize = 2 * 1024 * 1024;
  const std::string sha = sha256Hex(std::string(kSize, 'x'));

  for (bool backToForeground : {true, false}) {
    SCOPED_TRACE(backToForeground ? "bg, then fg" : "ends in the background");
    TempDir dir;
    TestGateway gw;
    gw.on("POST", "/v1/files/A1/download-link", artifactLink(sha, kSize));
    Reply body = Reply::text(200, "", "application/octet-stream");
    body.fillBytes = kSize;
    // Half at once, the rest after a pause long enough for a stop, 2.5 s in the background and
    // the return.
    gw.on("GET", "/v1/files/A1/content",
          body.withPause(kSize / 2, backToForeground ? 7000ms : 4500ms));
    const std::string target = dir.file("out.bin");
    auto sh = JobShell::start(
        LVG_BINARY, {"--config", gw.writeConfig(dir.path()), "download", "A1", "--output", target},
        {});
    ASSERT_TRUE(sh);
    ASSERT_TRUE(sh->waitForText("\r下载 A1：")) << sh->terminal();
    sh->type("\x1a");
    ASSERT_EQ(sh->nextEvent(), event("stopped", SIGTSTP));
    ASSERT_TRUE(sh->setTostop(true));
    const size_t mark = sh->terminal().size();
    ASSERT_TRUE(sh->background());
    EXPECT_EQ(sh->nextEvent(), "continued");
    if (backToForeground) {
      // At least two ticks of the transfer loop.
      EXPECT_EQ(sh->nextEvent(2500ms), "");
      EXPECT_EQ(sh->terminal().substr(mark), "");
      // fg of a running job: the terminal changes hands, the job never stopped.
      ASSERT_TRUE(sh->foreground());
      EXPECT_TRUE(sh->waitForText("\r下载 A1：", mark)) << sh->terminal().substr(mark);
      EXPECT_EQ(sh->finish(), 0) << sh->terminal();
    } else {
      EXPECT_EQ(sh->finish(), 0);
      EXPECT_EQ(sh->terminal().substr(mark), "");
    }
    EXPECT_NE(sh->out().find(sha), std::string::npos) << sh->out();
    EXPECT_EQ(readFile(target).size(), kSize);
  }
}

// A signal ignored at start stays ignored and the download completes: SIGHUP under nohup, and
// SIGINT and SIGQUIT, which a shell without job control ignores for its background jobs (so that
// the Ctrl-C meant for the foreground command does not reach them). At their default, SIGHUP
// and SIGINT cancel the download.
TEST(JobControlTest, SignalsIgnoredAtStartStayIgnored) {
  struct Case {
    const char* prefix;
    int sig;
    int status;
    const char* err;
  } cases[] = {
      {"trap '' HUP; ", SIGHUP, 0, ""},   {"", SIGHUP, 1, "lvg: 下载中断: 请求已取消\n"},
      {"trap '' INT; ", SIGINT, 0, ""},   {"", SIGINT, 1, "lvg: 下载中断: 请求已取消\n"},
      {"trap '' QUIT; ", SIGQUIT, 0, ""},
  };
  constexpr uint64_t kSize = 64 * 1024;
  const std::string sha = sha256Hex(std::string(kSize, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + strsignal(c.sig));
    TempDir dir;
    TestGateway gw;
    gw.on("POST", "/v1/files/A1/download-link", artifactLink(sha, kSize));
    Reply body = Reply::text(200, "", "application/octet-stream");
    body.fillBytes = kSize;
    gw.on("GET", "/v1/files/A1/content", body.withPause(kSize / 2, 1500ms));
    const std::string target = dir.file("out.bin");
    auto child = Process::spawn(
        "/bin/bash", {"-c", std::string(c.prefix) + "exec \"$@\"", "sh", LVG_BINARY, "--config",
                      gw.writeConfig(dir.path()), "download", "A1", "--output", target});
    ASSERT_TRUE(child);
    SignalPlan signal{c.sig, [&gw] { return gw.waitForPauses(1, 0ms); }, 100ms};
    ProcessResult r = child->finish(20s, &signal);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(std::filesystem::exists(target), c.status == 0);
  }
}

// A result that cannot be written in full is a failure: status 1 and one line naming the
// reason; a download's artifact is sound and stays, and the line says where it is.
TEST(JobControlTest, ResultThatCannotBeWrittenIsAFailure) {
  TempDir dir;
  TestGateway gw;
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  gw.on("GET", "/v1/models", Reply::data(R"([{"id":"m1"}])"));
  const std::string artifact = "artifact bytes";
  gw.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(artifact), artifact.size()));
  gw.on("GET", "/v1/files/A1/content", Reply::text(200, artifact, "application/octet-stream"));
  const std::string config = gw.writeConfig(dir.path());
  const std::string target = dir.file("out.bin");
  const std::string full = "lvg: 无法写出结果: no space left on device\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"version"}, full},
      {{"help"}, full},
      {{"--config", config, "me"}, full},
      {{"--config", config, "models"}, full},
      {{"--config", config, "download", "A1", "--output", target},
       "lvg: 无法写出结果: no space left on device（作品已保存到 " + target + "）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"-c", "exec \"$@\" >/dev/full", "sh", LVG_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto child = Process::spawn("/bin/bash", args);
    ASSERT_TRUE(child);
    ProcessResult r = child->finish(20s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(readFile(target), artifact);
}

}  // namespace
}  // namespace lvg::testing
