// The process entry as a whole program: closed standard streams and a reader that went away.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

#if defined(__SANITIZE_ADDRESS__)
#define LVG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LVG_TEST_ASAN 1
#endif
#endif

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

TEST(ProcessEntry, ClosedOrVanishedStdoutIsAFailure) {
  // A closed stdout: /dev/null holds the descriptor, but the result reaches no one, which the
  // status and a line say, as for any result that cannot be written. Help is a result too.
  for (const char* command : {"help", "version"}) {
    ShellRun closed = shell(std::string("\"$LVG\" ") + command + " >&-");
    EXPECT_EQ(closed.status, 1) << command;
    EXPECT_EQ(closed.err, "lvg: 无法写出结果: bad file descriptor\n") << command;
  }
  // Nothing to write: the command's own status.
  ShellRun usage = shell("\"$LVG\" version extra >&-");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "lvg 参数错误: version 不接受参数\n");
  // The reader is gone before lvg writes: the write fails with EPIPE instead of killing lvg; the
  // result did not arrive, so the status says so, and nothing more is said.
  for (const char* command : {"help", "version"}) {
    ShellRun piped = shell(std::string("{ sleep 0.2; \"$LVG\" ") + command +
                           "; } | true; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(piped.status, 1) << command;
    EXPECT_EQ(piped.err, "") << command;
  }
}

}  // namespace

namespace lvg::testing {
namespace {

// Standard descriptors closed at start are held by /dev/null: the request's connection never
// becomes stdout or stderr, so neither the failure line nor a result reaches the gateway.
TEST(ProcessEntry, ClosedStandardDescriptorsNeverBecomeSockets) {
  struct Case {
    std::string reply;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n"
       R"({"data":{"id":"u-42"}})",
       1},  // the result could not be delivered
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
       "Content-Length: 44\r\n\r\n"
       R"({"error":{"code":"boom","message":"failed"}})",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RecordingServer gw(c.reply);
    TempDir dir;
    std::string config =
        dir.write("c.json", R"({"url":")" + gw.url() +
                                R"(","key":"test-key-0123456789abcdefghijklmnopqrstuv"})");
    ShellRun r = shell("exec 0<&- 1>&- 2>&-; exec \"$LVG\" --config " + config + " me");
    EXPECT_EQ(r.status, c.status);
    std::string got = gw.received();
    ASSERT_NE(got.find("GET /v1/me HTTP/1.1\r\n"), std::string::npos) << got;
    // Exactly one request and nothing after its headers.
    EXPECT_EQ(got.find("\r\n\r\n"), got.size() - 4) << got;
    EXPECT_EQ(got.find("lvg"), std::string::npos) << got;
    EXPECT_EQ(got.find("u-42"), std::string::npos) << got;
  }
}

// Which file each closed standard descriptor becomes, seen from outside while a request is in
// flight: /dev/null, never a socket or pipe that libcurl opened in its place.
TEST(ProcessEntry, ClosedStandardDescriptorsAreDevNullDuringARequest) {
  TestGateway gw;
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})").withDelay(std::chrono::seconds(30)));
  TempDir dir;
  std::string config = gw.writeConfig(dir.path());
  std::vector<std::string> store = {LVG_BINARY, "--config", config, "me"};
  std::vector<char*> argv;
  for (std::string& a : store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      ::close(fd);
    }
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_TRUE(gw.waitForRequests(1, std::chrono::seconds(10)));
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    std::error_code ec;
    auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(target, "/dev/null");
  }
  ::kill(pid, SIGTERM);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
}

// Beyond a file-size limit writes fail with EFBIG instead of ending the process: a result that
// could not be written ends with status 1; what stderr cannot take is dropped and the exit
// status is the command's own. (The limit holds for the file that stderr goes to as well.)
TEST(ProcessEntry, FileSizeLimitDoesNotKill) {
  TempDir dir;
  struct Case {
    std::string command;
    int status;
  } cases[] = {
      {"\"$LVG\" version >" + dir.file("out"), 1},
      {"\"$LVG\" help >" + dir.file("out"), 1},
      {"\"$LVG\" bogus-command 2>" + dir.file("err"), 2},
      {"\"$LVG\" 2>" + dir.file("err"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ShellRun r = shell("ulimit -f 0; " + c.command + "; exit $?");
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
}  // namespace lvg::testing

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;

// An input line without end (a device, a runaway producer) is refused at 64 KiB: no request,
// nothing saved, and the memory stays flat; before, the process grew until it aborted. The
// address space is capped so that a process that kept growing would fail here at once.
TEST(ProcessEntry, EndlessInputLineIsRefused) {
  TestGateway gw;
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  const std::string addressPrompt =
      "服务地址（如 https://gateway.example.com；本机开发可用 http://127.0.0.1:18347）: ";
  const std::string keyPrompt = "用户 Key（至少 32 个可打印字符，输入不会回显）: ";
  const std::string refused = "lvg: 读取输入失败: 输入行超过 64 KiB 上限\n";
#ifdef LVG_TEST_ASAN
  // The sanitizer's shadow memory needs more address space than any cap would leave.
  const std::string cap;
#else
  const std::string cap = "ulimit -v 1048576; ";
#endif
  struct Case {
    const char* source;
    bool withUrl;
    std::string err;
  } cases[] = {
      {"</dev/zero", true, keyPrompt + refused},
      {"</dev/zero", false, addressPrompt + refused},
      {"< <(tr \"\\0\" k </dev/zero)", true, keyPrompt + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.withUrl ? " --url" : ""));
    TempDir dir;
    const std::string config = dir.file("client.json");
    std::vector<std::string> args = {
        "-c", cap + "exec \"$@\" " + c.source, "sh", LVG_BINARY, "--config", config, "setup"};
    if (c.withUrl) {
      args.insert(args.end(), {"--url", gw.url()});
    }
    auto child = Process::spawn("/bin/bash", args);
    ASSERT_TRUE(child);
    ProcessResult r = child->finish(20s);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(config));
  }
  EXPECT_EQ(gw.requestCount(), 0u);
}

// The key lives in the process's memory: no core file may hold it, and libcurl may not write
// the TLS secrets that would decrypt its Authorization header from a capture.
TEST(ProcessEntry, NoCoreFilesAndNoTlsKeyLog) {
  TestGateway gw(TestGateway::Scheme::kHttps);
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})").withDelay(3s));
  TempDir dir;
  std::string config = gw.writeConfig(dir.path());
  std::string keyLog = dir.file("keys.log");
  auto child = Process::spawn(
      "/bin/bash",
      {"-c", "ulimit -c unlimited; SSLKEYLOGFILE=" + keyLog + " exec \"$0\" --config \"$1\" me",
       LVG_BINARY, config});
  ASSERT_TRUE(child);
  // The gateway's certificate is not trusted by the process, so the exchange fails at the
  // handshake; the secrets of that handshake would already be logged.
  ProcessResult r = child->finish(20s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(keyLog));

  TestGateway plain;
  plain.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})").withDelay(5s));
  std::string plainConfig = plain.writeConfig(dir.path(), TestGateway::kKey, "plain.json");
  auto waiting = Process::spawn(
      "/bin/bash",
      {"-c", "ulimit -c unlimited; exec \"$0\" --config \"$1\" me", LVG_BINARY, plainConfig});
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(plain.waitForRequests(1, 10s));
  std::string limits = readFile("/proc/" + std::to_string(waiting->pid()) + "/limits");
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
      << limits;
  SignalPlan now{SIGTERM, nullptr, 0ms};
  ProcessResult ended = waiting->finish(20s, &now);
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "lvg: 请求已取消\n");
}

}  // namespace
}  // namespace lvg::testing
