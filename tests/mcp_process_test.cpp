// lvg-mcp as a host runs it: a child process whose standard input and output are the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/mcp_child.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      out.append(buf, n);
    }
    std::fclose(f);
  }
  return out;
}

class McpProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_.on("GET", "/v1/tasks/T1", Reply::data(R"({"id":"T1","state":"generating"})"));
    config_ = gw_.writeConfig(dir_.path());
    std::filesystem::create_directories(dir_.file("root"));
  }
  std::vector<std::string> args() const {
    return {"--config", config_, "--root", dir_.file("root")};
  }

  TempDir dir_;
  TestGateway gw_;
  std::string config_;
};

TEST_F(McpProcessTest, SigtermCancelsEveryCallAndExitsZero) {
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  mcp.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait","arguments":{"task":"T1"},"_meta":{"progressToken":1}}})");
  ASSERT_TRUE(mcp.readUntil("notifications/progress").has_value());
  const auto start = Clock::now();
  ::kill(mcp.pid(), SIGTERM);
  EXPECT_EQ(mcp.waitExit(1s), 0);
  EXPECT_LT(Clock::now() - start, 1s);
  // The cancelled call got no answer.
  while (auto line = mcp.readLine(200ms)) {
    EXPECT_EQ(line->find(R"("id":1,"result")"), std::string::npos) << *line;
  }
}

TEST_F(McpProcessTest, EndOfInputEndsTheSession) {
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  mcp.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait","arguments":{"task":"T1"}}})");
  ASSERT_TRUE(gw_.waitForRequests(1));
  mcp.closeInput();
  EXPECT_EQ(mcp.waitExit(1s), 0);
}

TEST_F(McpProcessTest, AVanishedHostEndsItQuietly) {
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  mcp.closeOutput();
  mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(mcp.waitExit(2s), 0);
  EXPECT_EQ(readFile(dir_.file("err")), "");
}

TEST_F(McpProcessTest, CancelledDownloadLeavesNoFile) {
  const std::string body(1 << 20, 'a');
  gw_.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(body), body.size()));
  Reply content = Reply::text(200, body, "image/png").withPause(4096, 30s);
  gw_.on("GET", "/v1/files/A1/content", content);
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  const std::string output = dir_.file("root") + "/art.png";
  mcp.send(
      R"({"jsonrpc":"2.0","id":"d","method":"tools/call","params":{"name":"download","arguments":{"file":"A1","output":")" +
      output + R"("}}})");
  ASSERT_TRUE(gw_.waitForPauses(1));
  // The temporary file is there while the body arrives.
  bool created = false;
  for (int i = 0; i < 1000 && !created; ++i) {
    created = !std::filesystem::is_empty(dir_.file("root"));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(created);
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"d"}})");
  mcp.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // Calls run beside each other: the ping is answered while the download ends.
  EXPECT_EQ(mcp.readLine(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  bool empty = false;
  for (int i = 0; i < 500 && !empty; ++i) {
    empty = std::filesystem::is_empty(dir_.file("root"));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(empty);
  mcp.closeInput();
  EXPECT_EQ(mcp.waitExit(2s), 0);
  // Nothing but the ping's answer: no result for the cancelled download.
  EXPECT_EQ(mcp.readLine(200ms), std::nullopt);
}

TEST_F(McpProcessTest, CallsShareOneConnectionAndNeverShowTheKey) {
  gw_.on("GET", "/v1/me",
         Reply::error(403, "forbidden", "key " + std::string(TestGateway::kKey) + " refused"));
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  for (int i = 1; i <= 3; ++i) {
    mcp.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"status","arguments":{"task":"T1"}}})");
    auto line = mcp.readLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find(R"(\"state\": \"generating\")"), std::string::npos) << *line;
  }
  EXPECT_EQ(gw_.connections(), 1u);
  mcp.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"account"}})");
  auto line = mcp.readLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->find(TestGateway::kKey), std::string::npos) << *line;
  EXPECT_NE(line->find(R"("isError":true)"), std::string::npos) << *line;
  EXPECT_NE(line->find("***"), std::string::npos) << *line;
  mcp.closeInput();
  EXPECT_EQ(mcp.waitExit(2s), 0);
  EXPECT_EQ(readFile(dir_.file("err")).find(TestGateway::kKey), std::string::npos);
}

TEST_F(McpProcessTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--bogus"}, "lvg-mcp 参数错误: 未知参数 --bogus，运行 lvg-mcp --help 查看用法\n"},
      {{"--root"}, "lvg-mcp 参数错误: --root 需要一个路径参数\n"},
      {{"--config="}, "lvg-mcp 参数错误: --config 的路径不能为空\n"},
  };
  for (const Case& c : cases) {
    McpChild mcp(c.args, dir_.file("err"));
    EXPECT_EQ(mcp.waitExit(2s), 2);
    EXPECT_EQ(mcp.readLine(100ms), std::nullopt);
    EXPECT_EQ(readFile(dir_.file("err")), c.err);
  }
}

}  // namespace
}  // namespace lvg::testing
