/*
 * Tests the setup command in two ways: with piped input through runLvg, and by running the real
 * binary on a pseudo-terminal. Each piped run goes through SetupTest::setup, which also asserts
 * that stdout stays empty and the key never appears on stderr. Results are then read back with
 * LoadConfig, or checked for absence with exists. ClosedPort supplies an address that refuses
 * connections, for the unverified path. Expected stderr is built from the constants below, in the
 * order the command writes them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"
#include "util/unicode.h"

namespace lvg::commands {
namespace {

using testing::readFile;
using testing::Reply;
using testing::runLvg;
using testing::TempDir;
using testing::TestGateway;

const std::string kKey(TestGateway::kKey);
const std::string kAddressPrompt =
    "服务地址（如 https://gateway.example.com；本机开发可用 http://127.0.0.1:18347）: ";
const std::string kKeyPrompt = "用户 Key（至少 32 个可打印字符，输入不会回显）: ";
const std::string kVerified = "已用 /v1/me 验证该 Key 可用。\n";
const std::string kDemo =
    "当前网关为开发演示模式：任务由本机模拟执行器处理，积分与作品仅用于流程验收，不代表真实绘澄结果"
    "。\n";

std::string saved(const std::string& path) { return "配置已保存：" + path + "\n"; }

std::string warning(const std::string& why) {
  return "警告：暂时无法连接网关验证（" + why + "），仍将保存配置。\n";
}

// Uses lstat, so a symbolic link left at the path also counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A loopback port with nothing listening on it: bound, so no one else takes it, never accepting.
class ClosedPort {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
  // never listens, so connections to it are refused. If bind or getsockname fails, port_ stays 0.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ClosedPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SetupTest : public ::testing::Test {
 protected:
  // Places --config cfg_ before the subcommand, so every run writes only inside the test's
  // directory.
  testing::RunResult setup(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> all{"--config", cfg_, "setup"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = runLvg(all, input);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << "key leaked to stderr";
    return r;
  }

  // The stored configuration must name the gateway's origin and the key.
  void expectSaved(const std::string& url) {
    // The URL compared is the normalized origin. For example, an address given with a trailing
    // slash is stored without it.
    auto cfg = config::LoadConfig(cfg_);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(cfg->URL, url);
    EXPECT_EQ(cfg->Key, kKey);
  }

  TempDir dir_;
  std::string cfg_ = dir_.file("conf/client.json");
  TestGateway gw_;
};

TEST_F(SetupTest, VerifiedKeyWithUrlOption) {
  gw_.on("GET", "/v1/me", Reply::data(R"({"id":"u1","credits":10})"));
  auto r = setup({"--url", gw_.url() + "/"}, kKey + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kKeyPrompt + saved(cfg_) + kVerified + kDemo);
  expectSaved(gw_.url());
  ASSERT_EQ(gw_.requestCount(), 1u);
  auto req = gw_.lastRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/me");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + kKey);
}

TEST_F(SetupTest, TypedAddressAndKey) {
  gw_.on("GET", "/v1/me", Reply::data("{}"));
  const std::string url = gw_.url();
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  // Answers are trimmed of surrounding white space and line ends. A key at the end of input
  // without a line feed is still taken. A blank or empty --url makes setup ask for the address.
  const Case cases[] = {
      {{}, url + "\n" + kKey + "\n"},
      {{}, url + "\r\n" + kKey + "\r\n"},
      {{}, "  " + url + " \t\n \xe3\x80\x80" + kKey + "  \r\n"},
      {{}, url + "\n" + kKey},  // no line feed after the key
      {{"--url", " \t "}, url + "\n" + kKey + "\n"},
      {{"--url="}, url + "\n" + kKey + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::quote(c.input));
    // Each case starts without a configuration file, so the saved contents come from this run
    // alone.
    std::remove(cfg_.c_str());
    auto r = setup(c.args, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kAddressPrompt + kKeyPrompt + saved(cfg_) + kVerified + kDemo);
    expectSaved(url);
  }
}

TEST_F(SetupTest, RefusedKeyIsNotSaved) {
  struct Case {
    Reply reply;
    std::string shown;
  };
  // A 401 gets the client's authentication hint in place of the gateway's text, while a 403 shows
  // the gateway's message. In both, any copy of the key inside the message becomes ***. Every case
  // exits 1 and saves nothing.
  const Case cases[] = {
      {Reply::text(401, "no"), "网关错误（HTTP 401）：认证失败：请检查配置中的用户 Key"},
      {Reply::error(401, "bad_key", ""),
       "网关错误（HTTP 401，bad_key）：认证失败：请检查配置中的用户 Key"},
      {Reply::error(403, "", "Key 已停用"), "网关错误（HTTP 403）：Key 已停用"},
      // A gateway that quotes the key back does not get it onto the screen.
      {Reply::error(403, "", "unknown key " + kKey), "网关错误（HTTP 403）：unknown key ***"},
  };
  // A second configuration holding another key, read back after each refused run.
  const std::string before = gw_.writeConfig(dir_.path(), "another-key-0123456789abcdefghijklmnop");
  const std::string oldContent = readFile(before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    gw_.on("GET", "/v1/me", c.reply);
    auto r = setup({"--url", gw_.url()}, kKey + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kKeyPrompt + "lvg: 网关未接受该 Key（" + c.shown + "）；未保存配置\n");
    EXPECT_FALSE(exists(cfg_));

    // An existing file is left exactly as it was.
    auto again = runLvg({"--config", before, "setup", "--url", gw_.url()}, kKey + "\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(readFile(before), oldContent);
  }
}

TEST_F(SetupTest, UnverifiedKeyIsSavedWithWarning) {
  struct Case {
    Reply reply;
    std::string shown;
  };
  // Every failure other than 401 and 403 counts as unverified, including a 200 reply without a
  // data member. Setup then warns, saves and exits 0, and the verified line is absent.
  const Case cases[] = {
      {Reply::error(402, "no_credits", "积分不足"), "网关错误（HTTP 402，no_credits）：积分不足"},
      {Reply::text(404, "<html>"), "网关错误（HTTP 404）：接口或资源不存在"},
      {Reply::error(429, "", ""), "网关错误（HTTP 429）：请求过于频繁，请稍后重试"},
      {Reply::error(500, "", "boom " + kKey), "网关错误（HTTP 500）：boom ***"},
      {Reply::json("{}"), "网关错误（HTTP 200）：网关响应缺少 data 字段"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::remove(cfg_.c_str());
    gw_.on("GET", "/v1/me", c.reply);
    auto r = setup({"--url", gw_.url()}, kKey + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kKeyPrompt + warning(c.shown) + saved(cfg_) + kDemo);
    expectSaved(gw_.url());
  }
}

TEST_F(SetupTest, UnreachableOrCancelledGatewayIsSavedWithWarning) {
  ClosedPort closed;
  auto r = setup({"--url", closed.url()}, kKey + "\n");
  EXPECT_EQ(r.status, 0);
  // The connection error's text depends on the system, so only the fixed parts around it are
  // compared. The size check below requires some reason text between them.
  const std::string head = kKeyPrompt + "警告：暂时无法连接网关验证（";
  const std::string tail = "），仍将保存配置。\n" + saved(cfg_) + kDemo;
  EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
  EXPECT_GT(r.err.size(), head.size() + tail.size());
  expectSaved(closed.url());

  std::remove(cfg_.c_str());
  gw_.on("GET", "/v1/me", Reply::data("{}"));
  util::Cancel cancel;
  // Cancelled before the run starts: verification fails as it does for an unreachable gateway, and
  // the configuration is still saved with status 0.
  cancel.cancel();
  auto c =
      runLvg({"--config", cfg_, "setup", "--url", gw_.url()}, kKey + "\n", std::nullopt, &cancel);
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(c.err.starts_with(head) && c.err.ends_with(tail)) << c.err;
  EXPECT_EQ(c.out, "");
  expectSaved(gw_.url());
}

// A key of several thousand characters is verified and stored whole.
TEST_F(SetupTest, LongKeyIsTakenWhole) {
  gw_.on("GET", "/v1/me", Reply::data("{}"));
  // 6000 bytes, far above the 32-character minimum. The same string must appear in the
  // Authorization header and in the stored file.
  const std::string longKey = std::string(3000, 'k') + std::string(3000, 'K');
  auto r = setup({"--url", gw_.url()}, longKey + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kKeyPrompt + saved(cfg_) + kVerified + kDemo);
  EXPECT_EQ(gw_.lastRequest().header("Authorization"), "Bearer " + longKey);
  auto cfg = config::LoadConfig(cfg_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->Key, longKey);
}

// A line of piped input holds at most 64 KiB before its line end (LF or CR LF); beyond that the
// line is refused before anything is sent, whichever prompt it answers.
TEST_F(SetupTest, LineBound) {
  constexpr size_t kBound = 64 * 1024;
  const std::string atBound(kBound, 'k');
  const std::string tooLong = kKeyPrompt + "lvg: 读取输入失败: 输入行超过 64 KiB 上限\n";
  // With the bound at 65536 bytes, atBound plus CR LF is 65538 bytes and is accepted once both
  // line-end bytes are stripped. atBound plus "\r\r\n" still holds 65537 bytes after one LF and
  // one CR are removed, so it is refused. The address case exceeds the bound at the first prompt,
  // so the key prompt never appears.
  struct Case {
    const char* name;
    bool typedAddress;
    std::string input;
    bool saved;
  } cases[] = {
      {"LF", false, atBound + "\n", true},
      {"CR LF", false, atBound + "\r\n", true},
      {"end of input", false, atBound, true},
      {"one byte more", false, atBound + "k\n", false},
      {"one byte more, end of input", false, atBound + "k", false},
      {"CR at the bound", false, atBound + "\r\r\n", false},
      {"address", true, "http://127.0.0.1:9/" + std::string(kBound, 'a') + "\n" + kKey + "\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(cfg_.c_str());
    // Cancelled from the start: no request leaves, and the warning's text is fixed.
    util::Cancel cancel;
    cancel.cancel();
    std::vector<std::string> args{"--config", cfg_, "setup"};
    if (!c.typedAddress) {
      // With --url the address prompt is skipped, so the long line answers the key prompt.
      args.insert(args.end(), {"--url", gw_.url()});
    }
    auto r = runLvg(args, c.input, std::nullopt, &cancel);
    EXPECT_EQ(r.out, "");
    if (c.saved) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, kKeyPrompt + warning("请求已取消") + saved(cfg_) + kDemo);
      auto cfg = config::LoadConfig(cfg_);
      ASSERT_TRUE(cfg.ok()) << cfg.error().text();
      EXPECT_EQ(cfg->Key, atBound);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.typedAddress
                           ? kAddressPrompt + "lvg: 读取输入失败: 输入行超过 64 KiB 上限\n"
                           : tooLong);
      EXPECT_FALSE(exists(cfg_));
    }
  }
  // Requests are counted across all cases: the accepted lines and the refused ones alike send
  // nothing.
  EXPECT_EQ(gw_.requestCount(), 0u);
}

TEST_F(SetupTest, FailsBeforeAskingOrSending) {
  const std::string url = gw_.url();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // An empty err marks the address refusals, which are checked separately below. Usage and address
  // errors exit 2; input and key errors exit 1. EOF at either prompt stops the run. Key lengths
  // are reported in characters, for example 9 for "short-key".
  const Case cases[] = {
      {{"extra"}, url + "\n" + kKey + "\n", 2, "lvg 参数错误: setup 不接受位置参数\n"},
      {{"--url", url, "extra"}, kKey + "\n", 2, "lvg 参数错误: setup 不接受位置参数\n"},
      {{}, "", 1, kAddressPrompt + "lvg: 读取输入失败: EOF\n"},
      {{}, url + "\n", 1, kAddressPrompt + kKeyPrompt + "lvg: 读取输入失败: EOF\n"},
      {{"--url", url}, "", 1, kKeyPrompt + "lvg: 读取输入失败: EOF\n"},
      {{"--url", url},
       "short-key\n",
       1,
       kKeyPrompt + "lvg: Key 至少需要 32 个可打印字符（当前 9 个）\n"},
      {{"--url", url}, "\n", 1, kKeyPrompt + "lvg: Key 至少需要 32 个可打印字符（当前 0 个）\n"},
      {{"--url", url},
       std::string(40, 'k') + "\x01" + "\n",
       1,
       kKeyPrompt + "lvg: Key 含有不可打印字符\n"},
      // Bytes the UTF-8 configuration file cannot hold: a stray byte, a cut-off sequence. The
      // key is refused before it is sent, not verified and then stored with U+FFFD instead.
      {{"--url", url},
       std::string(40, 'k') + "\xff" + "\n",
       1,
       kKeyPrompt + "lvg: Key 含有无效的 UTF-8 字节，无法原样保存到配置文件\n"},
      {{"--url", url},
       "\xe7\xbb" + std::string(40, 'k') + "\n",
       1,
       kKeyPrompt + "lvg: Key 含有无效的 UTF-8 字节，无法原样保存到配置文件\n"},
      {{"--url", "http://example.com"}, kKey + "\n", 2, ""},
      {{}, "http://127.0.0.1:1\xff\n" + kKey + "\n", 2, ""},
      {{"--url", "https://gw\xff.example"}, kKey + "\n", 2, ""},
      {{}, "ftp://127.0.0.1\n" + kKey + "\n", 2, ""},
      {{}, "\n" + kKey + "\n", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = setup(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    if (c.err.empty()) {
      // Address refusals carry the rule's own message; the key is not asked for.
      EXPECT_EQ(r.err.find(kKeyPrompt), std::string::npos);
      EXPECT_NE(r.err.find("lvg 参数错误: 服务地址无效: "), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n"));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_EQ(gw_.requestCount(), 0u);
  EXPECT_FALSE(exists(cfg_));
}

// The real binary on a pseudo-terminal: the key is read without echo, the prompt's line is
// ended on stderr, and the terminal gets its echo back.
class SetupTerminalTest : public ::testing::Test {
 protected:
  // What one terminal run produced; status is -1 when the child did not exit normally.
  struct Outcome {
    int status = -1;
    std::string err;
    std::string out;
    std::string terminal;  // everything the terminal showed (the master side)
    bool echoRestored = false;
  };

  // Reads until the descriptor would block. End of file, or an error other than EAGAIN and EINTR,
  // marks it closed. The descriptors are non-blocking, so this never waits.
  static void drain(int fd, std::string& into, bool& open) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open = false;
      }
      return;
    }
  }

  // Runs lvg with the terminal as stdin and types `typed` once echo is off.
  Outcome run(const std::vector<std::string>& args, const std::string& typed) {
    Outcome o;
    int master = -1;
    int slave = -1;
    // The parent keeps both ends. It uses the master to type and to collect what the terminal
    // shows, and the slave to inspect the terminal flags during and after the child's run.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return o;
    }
    termios t;
    ::tcgetattr(slave, &t);
    // Echo, canonical input and signals start on, so any change to them seen later was made by the
    // child.
    t.c_lflag |= ECHO | ICANON | ISIG;
    t.c_iflag |= ICRNL;
    ::tcsetattr(slave, TCSANOW, &t);

    int errPipe[2];
    int outPipe[2];
    // With O_CLOEXEC the pipe ends do not survive exec. The only exception is the copies dup2
    // makes onto descriptors 1 and 2, which do not carry the flag.
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    std::vector<std::string> argv{LVG_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    pid_t pid = ::fork();
    // The child starts a new session with the terminal as stdin, while stdout and stderr go to
    // pipes, so its output never reaches the master side. Exit status 127 marks a failed exec.
    if (pid == 0) {
      ::setsid();
      ::dup2(slave, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    // Non-blocking reads let one loop poll all three sources without stalling on any of them.
    for (int fd : {errPipe[0], outPipe[0], master}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool errOpen = true;
    bool outOpen = true;
    bool masterOpen = true;
    bool typedYet = false;
    // The run is over when the child's stderr reaches end of file, with 10 s as the limit.
    while (errOpen && std::chrono::steady_clock::now() < deadline) {
      drain(errPipe[0], o.err, errOpen);
      drain(outPipe[0], o.out, outOpen);
      drain(master, o.terminal, masterOpen);
      if (!typedYet && o.err.find(kKeyPrompt) != std::string::npos) {
        termios now;
        // Type only once the child has switched echo off, so that a missing switch shows.
        if (::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO)) {
          EXPECT_EQ(::write(master, typed.data(), typed.size()),
                    static_cast<ssize_t>(typed.size()));
          typedYet = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // If stderr is still open at the deadline, the child is killed so that the waitpid below
    // returns.
    if (errOpen) {
      ADD_FAILURE() << "lvg did not finish; stderr so far: " << o.err;
      ::kill(pid, SIGKILL);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // Picks up output that arrived between the last pass of the loop and the child's exit.
    drain(outPipe[0], o.out, outOpen);
    drain(master, o.terminal, masterOpen);
    termios after;
    // The flags are read from the slave after the child has exited, so they show what the child
    // left behind; echo and canonical mode must both be back on.
    o.echoRestored =
        ::tcgetattr(slave, &after) == 0 && (after.c_lflag & ECHO) && (after.c_lflag & ICANON);
    for (int fd : {errPipe[0], outPipe[0], master, slave}) {
      ::close(fd);
    }
    return o;
  }

  TempDir dir_;
  std::string cfg_ = dir_.file("client.json");
  // The closed port makes verification fail on connection, so the terminal tests end on the
  // warning path without a gateway.
  ClosedPort closed_;
};

TEST_F(SetupTerminalTest, KeyIsReadWithoutEcho) {
  // A CR from the Enter key ends the line; a backspace byte takes back the "X".
  auto o = run({"--config", cfg_, "setup", "--url", closed_.url()}, "X\b" + kKey + "\r");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.terminal.find(kKey), std::string::npos) << "key echoed: " << o.terminal;
  EXPECT_EQ(o.err.find(kKey), std::string::npos);
  // The prompt is followed directly by a line feed: the one written because the Enter was not
  // echoed. The key appears neither on the terminal nor on stderr, only in the saved file.
  EXPECT_TRUE(o.err.starts_with(kKeyPrompt + "\n警告：暂时无法连接网关验证（")) << o.err;
  EXPECT_TRUE(o.err.ends_with(saved(cfg_) + kDemo)) << o.err;
  EXPECT_TRUE(o.echoRestored);
  auto cfg = config::LoadConfig(cfg_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->Key, kKey);
}

TEST_F(SetupTerminalTest, EndOfInputAtKeyPrompt) {
  // Ctrl-D on an empty line.
  auto o = run({"--config", cfg_, "setup", "--url", closed_.url()}, "\x04");
  EXPECT_EQ(o.status, 1);
  // The line feed after the prompt is written before the read result is checked, so it appears on
  // the failure path too.
  EXPECT_EQ(o.err, kKeyPrompt + "\nlvg: 读取 Key 失败: EOF\n");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.echoRestored);
  EXPECT_FALSE(exists(cfg_));
}

}  // namespace
}  // namespace lvg::commands
