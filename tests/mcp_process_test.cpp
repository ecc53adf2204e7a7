// lvg-mcp as a host runs it: a child process whose standard input and output are the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mcp_child.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, while Clang reports it only through
// __has_feature(address_sanitizer). The nested #if keeps compilers without __has_feature from
// meeting that call. The result only decides whether the memory ceiling in
// CallsWaitingToStartAreBoundedInNumberAndMemory is checked.
#define LVG_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LVG_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef LVG_ADDRESS_SANITIZER
// This gives the macro a value in every build, so `#if !LVG_ADDRESS_SANITIZER` reads 0 when
// neither check matched.
#define LVG_ADDRESS_SANITIZER 0
#endif

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the whole file in binary, 4096 bytes at a time. A file that cannot be opened reads as the
// empty string, so an absent stderr file passes the same checks as an empty one.
std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    // fread returns 0 at end of file or on a read error. Either way the loop stops and keeps the
    // bytes already read.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      out.append(buf, n);
    }
    std::fclose(f);
  }
  return out;
}

// Each test gets a fresh temporary directory, gateway and config file. Task T1 always answers
// "generating", so a wait on T1 never ends by itself: those tests end it by signal, end of input,
// cancellation or time limit.
class McpProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_.on("GET", "/v1/tasks/T1", Reply::data(R"({"id":"T1","state":"generating"})"));
    // The config file must exist before args() is used, because args() hands config_ to the
    // server.
    config_ = gw_.writeConfig(dir_.path());
    // The server is started with this directory as --root, and relative tool paths resolve against
    // it.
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
  // The first progress notification shows the wait is already running. This way SIGTERM lands
  // inside a call, not before it starts.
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
  // One gateway request means the wait has polled at least once. Closing input must then end the
  // server even though T1 stays "generating".
  ASSERT_TRUE(gw_.waitForRequests(1));
  mcp.closeInput();
  EXPECT_EQ(mcp.waitExit(1s), 0);
}

TEST_F(McpProcessTest, AVanishedHostEndsItQuietly) {
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  // The test stops taking the server's standard output before the ping. The ping's answer then has
  // nowhere to go, and the server must still exit 0 and write nothing to its stderr file.
  mcp.closeOutput();
  mcp.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(mcp.waitExit(2s), 0);
  EXPECT_EQ(readFile(dir_.file("err")), "");
}

TEST_F(McpProcessTest, CancelledDownloadLeavesNoFile) {
  const std::string body(1 << 20, 'a');
  gw_.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(body), body.size()));
  // The 1 MiB body stops after its first 4096 bytes for 30 s. The transfer is still in progress
  // when the cancellation arrives, long before the pause would end.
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
  // This polls at most 1000 times at 2 ms, about 2 s, for the temporary file to appear in the
  // otherwise empty root.
  for (int i = 0; i < 1000 && !created; ++i) {
    created = !std::filesystem::is_empty(dir_.file("root"));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(created);
  // A cancellation notification has no id and gets no answer. The next line on standard output
  // must therefore be the ping's answer.
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"d"}})");
  mcp.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // Calls run beside each other: the ping is answered while the download ends.
  EXPECT_EQ(mcp.readLine(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  bool empty = false;
  // Once cancelled, the partial file must be gone within about 1 s (500 polls at 2 ms).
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
  // Three status calls go out one after another, each answered before the next is sent. A
  // connection count of 1 afterwards shows that all three reused one connection to the gateway.
  for (int i = 1; i <= 3; ++i) {
    mcp.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"status","arguments":{"task":"T1"}}})");
    auto line = mcp.readLine();
    ASSERT_TRUE(line.has_value());
    // The escaped quotes and the space after the colon are expected because the task document is
    // carried re-serialized inside a JSON string in the answer's text.
    EXPECT_NE(line->find(R"(\"state\": \"generating\")"), std::string::npos) << *line;
  }
  EXPECT_EQ(gw_.connections(), 1u);
  // The account call reaches /v1/me, which answers 403 with the key inside its message. The answer
  // must be a tool error with the key replaced by "***", and the key must be absent from stderr
  // too.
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

// Each run exits with status 2 before any session starts, so initialize is not called and nothing
// reaches standard output. The whole stderr file must equal the expected line.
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

// A host that does not take no for an answer: every fault below held up or misled a real host.

TEST_F(McpProcessTest, WaitsInProgressHoldUpNoOtherCall) {
  gw_.on("GET", "/v1/me", Reply::data(R"({"user":"u"})"));
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  // Far more waits without a time limit than there are threads, all pausing between polls.
  for (int i = 1; i <= 50; ++i) {
    // All 50 waits have a 600-second limit, so none ends during the test. waitForRequests(50)
    // shows each has polled at least once before the account call goes out.
    mcp.call(std::to_string(i), "wait", R"({"task":"T1","timeout_seconds":600})");
  }
  ASSERT_TRUE(gw_.waitForRequests(50, 10s));
  const auto start = Clock::now();
  mcp.call(R"("a")", "account");
  auto answer = mcp.answerTo(R"("a")", 3s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("structuredContent":{"user":"u"})"), std::string::npos) << *answer;
  // The 1 s bound is tighter than the 3 s given to answerTo. An answer that comes late but arrives
  // still fails here.
  EXPECT_LT(Clock::now() - start, 1s);
  mcp.closeInput();
  EXPECT_EQ(mcp.waitExit(2s), 0);
}

TEST_F(McpProcessTest, AWaitsTimeLimitCountsFromTheRequestsArrival) {
  dir_.write("root/ref.png", "\x89PNG\r\n\x1a\n");
  McpChild mcp(args(), dir_.file("err"));
  // Every place is taken by an upload that waits for roots the host does not tell; the wait
  // queues behind them.
  mcp.initialize(R"({"roots":{}})");
  for (int i = 1; i <= 8; ++i) {
    mcp.call(std::to_string(i), "upload", R"({"path":"ref.png"})");
  }
  std::this_thread::sleep_for(200ms);
  mcp.call(R"("w")", "wait", R"({"task":"T1","timeout_seconds":1})");
  std::this_thread::sleep_for(1500ms);
  // Cancelling upload 1 frees a place only after the wait has queued for about 1.5 s. That is more
  // than its 1-second limit.
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  const auto start = Clock::now();
  // Its second was over before it started: one poll, and it has timed out.
  auto answer = mcp.answerTo(R"("w")", 5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("structuredContent":{"outcome":"timed_out")"), std::string::npos)
      << *answer;
  EXPECT_LT(Clock::now() - start, 800ms);
  // Only the wait's single poll reached the gateway: the uploads never got past their roots.
  EXPECT_EQ(gw_.requestCount(), 1u);
}

TEST_F(McpProcessTest, MemberNamesAreMatchedExactly) {
  gw_.on("POST", "/v1/tasks/T1/cancel", Reply::data(R"({"id":"T1","state":"cancelled"})"));
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  // Every JSON reader a host or a proxy uses sees a status call here.
  mcp.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","NAME":"cancel","arguments":{"task":"T1"}}})");
  auto answer = mcp.answerTo("1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("state":"generating")"), std::string::npos) << *answer;
  // A member given twice is refused, whichever one a reader would keep.
  mcp.send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status","name":"cancel","arguments":{"task":"T1"}}})");
  EXPECT_EQ(
      mcp.answerTo("2"),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid request: a member name appears twice"}})");
  // A duplicate inside the tool's arguments is answered as a tool error naming the parameter, not
  // as a JSON-RPC error. It sends nothing to the gateway, so one GET in total remains.
  mcp.call("3", "status", R"({"task":"T2","task":"T1"})");
  answer = mcp.answerTo("3");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"(参数 \"task\" 出现了不止一次)"), std::string::npos) << *answer;
  for (const RecordedRequest& r : gw_.requests()) {
    EXPECT_EQ(r.method, "GET") << r.target;
  }
  EXPECT_EQ(gw_.requestCount(), 1u);
}

TEST_F(McpProcessTest, CallsWaitingToStartAreBoundedInNumberAndMemory) {
  // Each quote reply takes 30 s, so the first eight quote calls stay in progress.
  // waitForRequests(8) shows all of them reached the gateway.
  gw_.on("POST", "/v1/quotes", Reply::data(R"({"id":"Q1"})").withDelay(30s));
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  const std::string prompt(1 << 20, 'x');
  for (int i = 1; i <= 8; ++i) {
    mcp.call(std::to_string(i), "quote", R"({"model":"m","prompt":"p"})");
  }
  ASSERT_TRUE(gw_.waitForRequests(8, 5s));
  // 100 calls of a mebibyte each while no place is free: the reading goes on (the writer
  // would block otherwise), the calls beyond the bound are refused at once.
  std::thread writer([&] {
    for (int i = 100; i < 200; ++i) {
      mcp.call(std::to_string(i), "quote", R"({"model":"m","prompt":")" + prompt + R"("})");
    }
  });
  int busy = 0;
  while (auto line = mcp.readLine(30s)) {
    if (line->find("lvg-mcp 繁忙") != std::string::npos) {
      ++busy;
    }
    // Id 199 is the writer's last call. Refusals are answered at once, so this line comes without
    // waiting for the 30-second quote replies.
    if (line->starts_with(R"({"jsonrpc":"2.0","id":199,)")) {
      break;
    }
  }
  writer.join();
  // At least 80 of the 100 calls must be refused as busy, so at most 20 could have been held
  // waiting.
  EXPECT_GE(busy, 80);
  // A positive peak shows the measurement worked, so the 64 MiB ceiling below is not met by a zero
  // reading. 100 MiB of requests against a 64 MiB peak means they were not all kept in memory.
  EXPECT_GT(mcp.peakKiB(), 0);
#if !LVG_ADDRESS_SANITIZER
  // (A server built with AddressSanitizer keeps freed memory in quarantine on purpose.)
  EXPECT_LT(mcp.peakKiB(), 64 * 1024);
#endif
  // And a cancellation still reaches a call in progress.
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  mcp.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_TRUE(mcp.answerTo(R"("p")").has_value());
}

TEST_F(McpProcessTest, SignalsAndTheEndOfInputEndItWhileTheHostReadsNothing) {
  // The same scenario runs twice: once ended by SIGTERM, once by closing standard input.
  for (const bool signal : {true, false}) {
    McpChild mcp(args(), dir_.file("err"));
    mcp.initialize();
    // Answers pile up until standard output is full; the host reads none of them.
    for (int i = 1; i <= 40; ++i) {
      mcp.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})");
    }
    mcp.call("w", "wait", R"({"task":"T1"})");
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    if (signal) {
      ::kill(mcp.pid(), SIGTERM);
    } else {
      mcp.closeInput();
    }
    // In both endings, the exit must come within 1 s with status 0, even with output blocked and a
    // wait in progress.
    EXPECT_EQ(mcp.waitExit(2s), 0) << (signal ? "SIGTERM" : "end of input");
    EXPECT_LT(Clock::now() - start, 1s) << (signal ? "SIGTERM" : "end of input");
  }
}

TEST_F(McpProcessTest, RootsThatNeverComeAreToldAsSuch) {
  dir_.write("root/ref.png", "\x89PNG\r\n\x1a\n");
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize(R"({"roots":{"listChanged":true}})");
  // readUntil consumes this first roots/list question. Any roots/list seen later in the loop
  // counts as a further question.
  auto question = mcp.readUntil("roots/list");
  ASSERT_TRUE(question.has_value());
  // A thousand changes while the question is out ask nothing more.
  for (int i = 0; i < 1000; ++i) {
    mcp.send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  }
  mcp.call("1", "upload", R"({"path":")" + dir_.file("root/ref.png") + R"("})");
  int questions = 0;
  std::optional<std::string> answer;
  // The 15 s read timeout leaves room past the 10 seconds named in the expected message.
  while (auto line = mcp.readLine(15s)) {
    questions += line->find(R"("method":"roots/list")") != std::string::npos ? 1 : 0;
    if (line->starts_with(R"({"jsonrpc":"2.0","id":1,)")) {
      answer = line;
      break;
    }
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(questions, 0);
  EXPECT_NE(answer->find("MCP 主机在 10 秒内没有答复根目录请求（roots/list）"), std::string::npos)
      << *answer;
  // The failure must be reported as the host not answering, not as a path outside the allowed
  // roots.
  EXPECT_EQ(answer->find("不在 MCP 主机允许的目录内"), std::string::npos) << *answer;
  // The next call asks again instead of inheriting the failure.
  mcp.call("2", "upload", R"({"path":")" + dir_.file("root/ref.png") + R"("})");
  question = mcp.readUntil("roots/list");
  ASSERT_TRUE(question.has_value());
  // Neither upload reached the gateway, since both were held at the roots question.
  EXPECT_EQ(gw_.requestCount(), 0u);
}

TEST_F(McpProcessTest, RelativePathsAreTheFirstRootsAndReceiptsAreAbsolute) {
  // The file is 8 signature bytes plus 100 'p' bytes, 108 in all. That total reappears as the
  // resource link's size.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  dir_.write("root/ref.png", png);
  gw_.on("POST", "/v1/uploads", Reply::data(R"({"id":"as_1"})"));
  gw_.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(png), png.size()));
  gw_.on("GET", "/v1/files/A1/content", Reply::text(200, png, "image/png"));
  // The working directory (the test's) is not the root.
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  // "ref.png" exists only under the root, not in the test's working directory. The upload
  // therefore succeeds only if relative paths resolve against the first root.
  mcp.call("1", "upload", R"({"path":"ref.png"})");
  auto answer = mcp.answerTo("1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("structuredContent":{"id":"as_1"})"), std::string::npos) << *answer;
  EXPECT_NE(gw_.lastRequest().body.find(png), std::string::npos);

  mcp.call("2", "download", R"({"file":"A1","output":"out.png"})");
  answer = mcp.answerTo("2");
  ASSERT_TRUE(answer.has_value());
  // std::filesystem::canonical resolves the root to its absolute form. The answer must report that
  // form for the download's receipt.
  const std::string real = std::filesystem::canonical(dir_.file("root")).string() + "/out.png";
  EXPECT_NE(answer->find(R"("path":")" + real + R"("})"), std::string::npos) << *answer;
  EXPECT_EQ(readFile(real), png);
  // The model sees what it made: a link to the file and, being a small image, the image.
  EXPECT_NE(answer->find(R"({"type":"resource_link","uri":"file://)" + real +
                         R"(","name":"out.png","mimeType":"image/png","size":108})"),
            std::string::npos)
      << *answer;
  // The expected data is the base64 encoding of the file's first bytes, so the image is inlined in
  // the answer.
  EXPECT_NE(answer->find(R"({"type":"image","data":"iVBORw0KGgpwcHBw)"), std::string::npos)
      << *answer;
}

TEST_F(McpProcessTest, ADownloadsByteProgressEndsAtTheWholeFile) {
  // A small body on a local link arrives whole between two of the transfer's ticks: the host
  // must still hear that all of it came, before the answer.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  gw_.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(png), png.size()));
  gw_.on("GET", "/v1/files/A1/content", Reply::text(200, png, "image/png"));
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  mcp.send(
      R"({"jsonrpc":"2.0","id":"d","method":"tools/call","params":{"name":"download","arguments":{"file":"A1","output":"p.png"},"_meta":{"progressToken":"t"}}})");
  std::vector<std::string> progress;
  std::optional<std::string> answer;
  // Progress lines are collected until the answer to "d". The last progress must report 108 of 108
  // before that answer arrives.
  while (auto line = mcp.readLine()) {
    if (line->starts_with(R"({"jsonrpc":"2.0","id":"d",)")) {
      answer = line;
      break;
    }
    if (line->find("notifications/progress") != std::string::npos) {
      progress.push_back(*line);
    }
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->find("isError"), std::string::npos) << *answer;
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress.back().find(R"("progressToken":"t","progress":108,"total":108,)"),
            std::string::npos)
      << progress.back();
  mcp.closeInput();
  EXPECT_EQ(mcp.waitExit(2s), 0);
}

TEST_F(McpProcessTest, SmallerPoints) {
  gw_.on("GET", "/v1/files", Reply::data(R"({"items":[],"total":0,"limit":1,"offset":0})"));
  // A FIFO named like a PNG checks that upload refuses anything but a regular file, before any
  // read could block on it.
  ASSERT_EQ(::mkfifo(dir_.file("root/pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_.file("root/sub"));
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  struct Case {
    std::string tool;
    std::string arguments;
    std::string expected;  // a part of the answer
  };
  const Case cases[] = {
      // JSON Schema's integer.
      {"files", R"({"limit":1.0})", R"("structuredContent":{"items":[])"},
      {"files", R"({"limit":101})", "limit 最大为 100"},
      // A directory is no target, and is said to be one.
      {"download", R"({"file":"A1","output":"."})", "是目录；output 须是新文件的路径"},
      {"download", R"({"file":"A1","output":"sub/"})", "是目录；output 须是新文件的路径"},
      {"download", R"({"file":"A1","output":")" + dir_.file("root") + R"("})",
       "是目录；output 须是新文件的路径"},
      // Only regular files are read: a FIFO would be waited on forever.
      {"upload", R"({"path":"pipe.png"})", "pipe.png 不是普通文件，不能上传（只上传普通文件）"},
  };
  int id = 1;
  for (const Case& c : cases) {
    mcp.call(std::to_string(id), c.tool, c.arguments);
    auto answer = mcp.answerTo(std::to_string(id++));
    ASSERT_TRUE(answer.has_value()) << c.tool << " " << c.arguments;
    EXPECT_NE(answer->find(c.expected), std::string::npos) << *answer;
  }
  // "limit=1" shows that 1.0 was sent to the gateway as the integer 1. It also shows that no later
  // case sent a request with another query.
  EXPECT_EQ(gw_.lastRequest().query, "limit=1");
  mcp.send(R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})");
  EXPECT_EQ(
      mcp.answerTo(R"("d")"),
      R"({"jsonrpc":"2.0","id":"d","error":{"code":-32601,"message":"Method not found: server/discover"}})");
  // Spending credits and ending a task are destructive: hosts confirm them.
  mcp.send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  auto list = mcp.answerTo(R"("l")");
  ASSERT_TRUE(list.has_value());
  for (const char* tool : {"submit", "cancel"}) {
    // This finds the tool's entry by its name member, then the next destructiveHint after it. 22
    // is the length of `"destructiveHint":true`.
    const size_t at = list->find(R"({"name":")" + std::string(tool) + R"(")");
    ASSERT_NE(at, std::string::npos) << tool;
    const size_t hint = list->find(R"("destructiveHint":)", at);
    EXPECT_EQ(list->substr(hint, 22), R"("destructiveHint":true)") << tool;
  }
}

TEST_F(McpProcessTest, AOneSlashFileUriIsARoot) {
  dir_.write("root/ref.png", "\x89PNG\r\n\x1a\n");
  gw_.on("POST", "/v1/uploads", Reply::data(R"({"id":"as_1"})"));
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize(R"({"roots":{}})");
  auto question = mcp.readUntil("roots/list");
  ASSERT_TRUE(question.has_value());
  // "file:" plus an absolute path gives the one-slash URI form. The reply uses id lvg-roots-1
  // without reading it from the question, so the server's first roots request is expected to carry
  // that id.
  mcp.send(R"({"jsonrpc":"2.0","id":"lvg-roots-1","result":{"roots":[{"uri":"file:)" +
           dir_.file("root") + R"("}]}})");
  mcp.call("1", "upload", R"({"path":"ref.png"})");
  auto answer = mcp.answerTo("1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("structuredContent":{"id":"as_1"})"), std::string::npos) << *answer;
}

TEST_F(McpProcessTest, TransfersReportTheirBytes) {
  // 3 << 20 is 3145728 bytes, the total expected in every progress notification and in the link's
  // size.
  const std::string body(3 << 20, 'v');
  gw_.on("POST", "/v1/files/A1/download-link", artifactLink(sha256Hex(body), body.size()));
  gw_.on("GET", "/v1/files/A1/content", Reply::text(200, body, "video/mp4"));
  McpChild mcp(args(), dir_.file("err"));
  mcp.initialize();
  mcp.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"download","arguments":{"file":"A1","output":"v.mp4"},"_meta":{"progressToken":"p"}}})");
  std::vector<int64_t> progress;
  std::optional<std::string> answer;
  while (auto line = mcp.readLine()) {
    if (line->starts_with(R"({"jsonrpc":"2.0","id":1,)")) {
      answer = line;
      break;
    }
    const std::string head =
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"p","progress":)";
    // Every line before the answer must be a progress notification for token "p". atoll then reads
    // the digits right after "progress": and stops at the comma.
    ASSERT_EQ(line->find(head), 0u) << *line;
    progress.push_back(std::atoll(line->c_str() + head.size()));
    EXPECT_NE(line->find(R"(,"total":3145728,"message":"下载 A1"})"), std::string::npos) << *line;
  }
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Sorted order with no two equal neighbours means strictly increasing: no count is reported
  // twice.
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
  EXPECT_EQ(progress.back(), 3145728);
  // A video: the link only, never the bytes.
  EXPECT_NE(answer->find(R"("mimeType":"application/octet-stream","size":3145728})"),
            std::string::npos)
      << *answer;
  EXPECT_EQ(answer->find(R"("type":"image")"), std::string::npos);
}

TEST_F(McpProcessTest, AMissingConfigurationAsksForLvgSetup) {
  McpChild mcp({"--config", dir_.file("none.json"), "--root", dir_.file("root")}, dir_.file("err"));
  mcp.initialize();
  mcp.call("1", "account");
  // An error-level log notification is read first; the call's own answer is checked after it.
  auto log = mcp.readUntil("notifications/message");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find(R"("level":"error")"), std::string::npos) << *log;
  auto answer = mcp.answerTo("1");
  ASSERT_TRUE(answer.has_value());
  // The escaped "\\n" is a newline inside the JSON string. It joins the two stderr-style lines of
  // the message.
  EXPECT_NE(answer->find("lvg: 无法访问配置文件 " + dir_.file("none.json") +
                         "（不存在或不可读）\\nlvg: 请让用户本人在终端运行 lvg setup"),
            std::string::npos)
      << *answer;
  EXPECT_NE(answer->find(R"("isError":true)"), std::string::npos) << *answer;
}

}  // namespace
}  // namespace lvg::testing
