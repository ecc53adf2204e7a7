/*
 * Tests for the MCP server, run against a real Server that reads a pipe. SetUp builds a table of
 * five tools, starts Server::run on its own thread reading the pipe's read end, and each test
 * writes JSON-RPC lines to the write end with send(). Everything the server writes lands in the
 * LineSink out_, which splits it into lines that a test waits for by count and then compares
 * whole, so exact JSON text and order matter. The block tool sets shared atomics that show when
 * calls start and whether they saw cancellation. TearDown closes the write end so that run() sees
 * the end of input and returns, then joins its thread.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/message.h"

namespace lvg::mcp {
namespace {

using namespace std::chrono_literals;

// Collects what the server writes, line by line, for a test thread to wait on.
class LineSink : public util::Writer {
 public:
  // Called from the server's output thread while a test thread reads, so everything is under mu_.
  // A write may carry part of a line, several lines, or both: pending_ keeps the bytes after the
  // last line feed until a later write completes them.
  void write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.append(data);
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // The match is a plain substring test on the raw line. With keepLogs_ false, log
      // notifications go to logs_ so they do not shift the line counts a test waits for.
      if (keepLogs_ || line.find(R"("method":"notifications/message")") == std::string::npos) {
        lines_.push_back(std::move(line));
      } else {
        logs_.push_back(std::move(line));
      }
    }
    // Wakes waiters after every write, even one that completed no line; waitFor's predicate
    // decides whether enough lines are there.
    cv_.notify_all();
  }
  // The first `n` lines, once they are there (fewer after 5 s).
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns when n lines are there or after 5 s, whichever is first. The copy holds every line
    // so far, which can be more than n, so callers check the size themselves.
    cv_.wait_for(lock, 5s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  // A snapshot that does not wait, for counts taken before sending more.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Log notifications to the host, kept apart when setKeepLogs(false).
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  // Only affects lines that arrive afterwards, so it must be set before the server can write a log
  // notification.
  void setKeepLogs(bool keep) {
    std::lock_guard<std::mutex> lock(mu_);
    keepLogs_ = keep;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // The bytes after the last line feed seen, not yet a whole line.
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<std::string> logs_;
  // True by default, so log notifications count as ordinary lines unless a test opts out.
  bool keepLogs_ = true;
};

// Only "text" is required. The fifth field of "count" is its minimum, which appears as "minimum":0
// in the tools/list schema. Absent "count" and "items" read as 0 and as an empty list.
constexpr ArgSpec kEchoArgs[] = {
    {"text", ArgType::kString, true, "what to echo"},
    {"count", ArgType::kInteger, false, "a number", 0},
    {"items", ArgType::kStringArray, false, "a list"},
};

constexpr Document kDocuments[] = {
    {"guide", "Guide", "how to", "test://guide.md", "text/markdown", "# Guide\n"},
};

// The only argument of the steps tool: how many pauses to make, required, declared minimum 0.
constexpr ArgSpec kStepsArgs[] = {
    {"count", ArgType::kInteger, true, "steps", 0},
};

// With left > 0 the result carries nothing but a resume and a resumeAt 50 ms ahead, so the server
// runs it again later without holding a thread. Each lambda captures its own copy of left. With
// count 10, the calls for left 10 down to 1 each return a resume, and the eleventh run (left 0)
// answers.
ToolResult step(CallContext& c, int64_t left) {
  if (left > 0) {
    ToolResult next;
    next.resume = [left](CallContext& again) { return step(again, left - 1); };
    next.resumeAt = std::chrono::steady_clock::now() + 50ms;
    return next;
  }
  // Measured from the request's arrival, not from this step, so the figure covers every pause and
  // any wait for a place.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - c.arrival());
  const std::string doc = R"({"ms":)" + std::to_string(ms.count()) + "}";
  // The same {"ms":N} object serves as structured content and as text.
  return ToolResult{false, doc, doc};
}

// A session with three tools that need no gateway: echo, one that waits for its cancellation,
// and one that reports progress.
class ServerTest : public ::testing::Test {
 protected:
  // The pipe's read end goes to the server and the test writes to the other end. tools_ is a
  // member because the server keeps only a span over it, so it must outlive server_.
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    tools_ = {
        {"echo", "Echo", "echoes", kEchoArgs, R"({"type":"object"})", true, true,
         [](CallContext&, const Arguments& a) {
           // Builds the JSON by hand from the Arguments defaults, so an absent count answers 0 and
           // absent items answer 0 elements.
           std::string doc = R"({"text":")" + a.text("text") + R"(","count":)" +
                             std::to_string(a.integer("count")) + R"(,"items":)" +
                             std::to_string(a.texts("items").size()) + "}";
           return ToolResult{false, doc, doc};
         }},
        {"block",
         "Block",
         "waits until cancelled",
         {},
         R"({"type":"object"})",
         true,
         true,
         [this](CallContext& c, const Arguments&) {
           // started_ counts entries, so a test can tell how many block calls hold a place;
           // blocked_ says at least one is inside.
           ++started_;
           blocked_ = true;
           // The tests expect this to return within milliseconds once the request is cancelled or
           // the server shuts down. sawCancel_ then records that cancellation, not the 30 s, ended
           // it.
           c.cancel().sleepFor(30s);
           sawCancel_ = c.cancel().cancelled();
           // A cancelled request gets no answer, so this error text shows only if the call ran its
           // full 30 s.
           return ToolResult{true, {}, "ended"};
         }},
        {"where",
         "Where",
         "the host's roots",
         {},
         R"({"type":"object"})",
         true,
         true,
         [](CallContext& c, const Arguments&) {
           // Three outcomes: an error, nullopt when the host declares no roots, or a list.
           auto roots = c.roots();
           if (!roots) {
             // Every branch answers isError with no structured content, so the host sees only the
             // text content. The tests compare that text.
             return ToolResult{true, {}, "error: " + roots.error().text()};
           }
           std::string text = *roots ? std::to_string((*roots)->size()) : "none";
           for (const std::string& r : roots->value_or(std::vector<std::string>{})) {
             text += " " + r;
           }
           return ToolResult{true, {}, text};
         }},
        {"tick",
         "Tick",
         "reports progress",
         {},
         R"({"type":"object"})",
         true,
         true,
         [](CallContext& c, const Arguments&) {
           // Each call sends a notification only when the request carried a progressToken. The
           // counter starts at 1, so these become progress 1 and 2.
           c.progress("one");
           c.progress("two");
           return ToolResult{false, "{}", "{}"};
         }},
        // Pauses `count` times for 50 ms between steps, then answers how long it took from the
        // request's arrival.
        {"steps", "Steps", "pauses between steps", kStepsArgs, R"({"type":"object"})", true, true,
         [](CallContext& c, const Arguments& a) { return step(c, a.integer("count")); }},
    };
    // rootsWait is 300 ms so the roots time-out case ends quickly; the "300" in its expected error
    // text comes from here. The name "test" is also the logger name in log notifications.
    server_ = std::make_unique<Server>(ServerInfo{"test", "1", "", kDocuments, 300ms}, tools_,
                                       fds_[0], out_, log_, shutdown_);
    // status_ is written on this thread and read by a test only after join().
    thread_ = std::thread([this] { status_ = server_->run(); });
  }
  // Closing the write end is what makes run() return, so it must come before join(). Tests may
  // call TearDown themselves; gtest calls it once more at the end.
  void TearDown() override {
    closeInput();
    thread_.join();
    ::close(fds_[0]);
  }
  // The server reads one message per line, hence the added line feed. The assertion needs the
  // whole line written in one call, and only ends send(), not the test.
  void send(std::string_view line) {
    std::string data(line);
    data += "\n";
    // A write larger than the pipe's buffer blocks until the server reads. That is why the
    // oversized test calls send on a thread of its own.
    ASSERT_EQ(::write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Safe to call twice: the -1 marks the end as already closed, as in
  // EndOfInputCancelsRunningCalls, where TearDown runs after the input was closed.
  void closeInput() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  // The initialized notification gets no answer, so this waits for one line: the answer to
  // initialize, id 0. That answer is not checked here.
  void initialize(std::string_view version = "2025-11-25") {
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    out_.waitFor(1);
  }

  // Both ends start at -1, so closeInput before the pipe exists does nothing.
  int fds_[2] = {-1, -1};
  std::vector<Tool> tools_;
  LineSink out_;
  util::StringWriter log_;
  util::Cancel shutdown_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int status_ = -1;
  // Atomic because the block tool runs on the server's call threads while the test thread polls
  // them.
  std::atomic<bool> blocked_{false};
  std::atomic<bool> sawCancel_{false};
  std::atomic<int> started_{0};
};

// Everything is sent before any initialize. Only ping and initialize are served then, and
// tools/list is refused.
TEST_F(ServerTest, MessagesBeforeInitialize) {
  struct Case {
    std::string in;
    std::string out;  // empty: no answer
  };
  const Case cases[] = {
      {"not json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not JSON"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not UTF-8"}})"},
      {"[1,2]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: a message is one JSON object"}})"},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid request: \"jsonrpc\" must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: \"id\" must be a string or a number"}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":"p","error":{"code":-32602,"message":"Invalid params: \"params\" must be an object"}})"},
      {R"({"jsonrpc":"2.0","method":"ping","params":[1]})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
      {"   ", ""},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid request: the session is not initialized (send initialize first)"}})j"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: initialize needs \"protocolVersion\" and \"capabilities\""}})"},
      // Methods the server does not have are unknown before initialize too.
      {R"({"jsonrpc":"2.0","id":4,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: server/discover"}})"},
      // Member names are matched exactly, and a name given twice anywhere is refused: readers
      // differ on which of the two counts.
      {R"({"jsonrpc":"2.0","id":5,"METHOD":"ping"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid request: neither a request, a notification nor a response"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid request: a member name appears twice"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"a":{"b":1,"\u0062":2}}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid request: a member name appears twice"}})"},
      {R"({"jsonrpc":"2.0","id":8,"id":9,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: a member name appears twice"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":{"a":1,"a":1}})", ""},
      {R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{"a":[{"x":1},{"x":1}],"b":{"c":{}}}})",
       R"({"jsonrpc":"2.0","id":10,"result":{}})"},
  };
  // All cases go out without waiting; cases with an empty out add nothing to expected. The
  // comparison below needs the answers in the order the requests were sent.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    send(c.in);
    if (!c.out.empty()) {
      expected.push_back(c.out);
    }
  }
  // A last ping shows that every line before it was read.
  send(R"({"jsonrpc":"2.0","id":"end","method":"ping"})");
  expected.push_back(R"({"jsonrpc":"2.0","id":"end","result":{}})");
  // Compares the whole vector, so any extra line, such as an answer to a notification, fails the
  // test.
  EXPECT_EQ(out_.waitFor(expected.size()), expected);
}

// No initialized notification is sent; the second initialize is refused because the first one
// succeeded. A supported version is echoed back unchanged, with the capabilities the server
// declares.
TEST_F(ServerTest, VersionNegotiation) {
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  send(
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  auto lines = out_.waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false},"prompts":{"listChanged":false},"resources":{"listChanged":false},"logging":{}},"serverInfo":{"name":"test","version":"1"}}})");
  EXPECT_EQ(
      lines[1],
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid request: the session is already initialized"}})");
}

// A version the server does not speak is answered with the newest one it knows,
// kProtocolVersions[0].
TEST_F(ServerTest, UnknownVersionGetsTheNewest) {
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{}}})");
  auto lines = out_.waitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("protocolVersion":"2025-11-25")"), std::string::npos) << lines[0];
}

// Each case is sent and its answer awaited before the next, so the new answer is always the last
// line.
TEST_F(ServerTest, CallsAfterInitialize) {
  initialize();
  struct Case {
    std::string in;
    std::string out;
  };
  // An unknown tool or a missing "name" is a protocol error (-32602). Bad arguments come back as a
  // tool result with isError, so the model can correct them. Examples for count: 3.0 is accepted
  // as 3; 2501e-2 is 25.01 and 1.5 are not integers; 1e400 is beyond any double. An unknown member
  // of params such as "NAME" is ignored, but an unknown argument is refused. A repeated argument
  // is a tool result, while a repeated member of params is an invalid request.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: server/discover"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: tools/call needs the tool's \"name\""}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","count":3,"items":["a","b"]}}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"text\":\"hi\",\"count\":3,\"items\":2}"}],"structuredContent":{"text":"hi","count":3,"items":2}}})"},
      // Input errors are tool results in 2025-11-25, so that the model can correct them.
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"lvg 参数错误: 缺少必填参数 text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","other":1}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"lvg 参数错误: 未知参数 \"other\""}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","count":1.5}}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"lvg 参数错误: 参数 count 必须是整数"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a\u0000b"}}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"lvg 参数错误: 参数 text 必须是字符串（不含 NUL 字符）"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","items":["x",2]}}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"lvg 参数错误: 参数 items 必须是字符串数组（不含 NUL 字符）"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"lvg 参数错误: arguments 必须是对象"}],"isError":true}})"},
      // JSON Schema's integers: 3.0 and 3e0 are 3; 1.5 and 1e400 are not integers.
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","count":3.0}}})",
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"{\"text\":\"a\",\"count\":3,\"items\":0}"}],"structuredContent":{"text":"a","count":3,"items":0}}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","count":2501e-2}}})",
       R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"lvg 参数错误: 参数 count 必须是整数"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a","count":1e400}}})",
       R"({"jsonrpc":"2.0","id":13,"result":{"content":[{"type":"text","text":"lvg 参数错误: 参数 count 必须是整数"}],"isError":true}})"},
      // Exact names: "NAME" is no name, and an argument given twice is the model's to correct.
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"echo","NAME":"block","arguments":{"text":"x"}}})",
       R"({"jsonrpc":"2.0","id":14,"result":{"content":[{"type":"text","text":"{\"text\":\"x\",\"count\":0,\"items\":0}"}],"structuredContent":{"text":"x","count":0,"items":0}}})"},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"NAME":"echo","arguments":{"text":"x"}}})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32602,"message":"Invalid params: tools/call needs the tool's \"name\""}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x","Text":"y"}}})",
       R"({"jsonrpc":"2.0","id":16,"result":{"content":[{"type":"text","text":"lvg 参数错误: 未知参数 \"Text\""}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x","text":"y"}}})",
       R"({"jsonrpc":"2.0","id":17,"result":{"content":[{"type":"text","text":"lvg 参数错误: 参数 \"text\" 出现了不止一次"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":18,"method":"tools/call","params":{"name":"echo","name":"block"}})",
       R"({"jsonrpc":"2.0","id":18,"error":{"code":-32600,"message":"Invalid request: a member name appears twice"}})"},
  };
  // Starts at 1 for the answer to initialize, already in out_.
  size_t seen = 1;  // the answer to initialize
  for (const Case& c : cases) {
    send(c.in);
    auto lines = out_.waitFor(++seen);
    ASSERT_EQ(lines.size(), seen) << c.in;
    EXPECT_EQ(lines.back(), c.out) << c.in;
  }
}

// Each older version gets only what it knows. Only 2025-06-18 keeps title, outputSchema and
// structuredContent. 2025-03-26 keeps annotations and progress messages. 2024-11-05 drops both.
TEST_F(ServerTest, OlderVersionsGetWhatTheyKnow) {
  struct Case {
    std::string version;
    std::string echoTool;  // the first tool of tools/list
    std::string echoResult;
    std::string progress;
  };
  // Built from kEchoArgs. Only "text" is required, and count's declared minimum 0 shows up here.
  // additionalProperties false matches the refusal of unknown arguments.
  const std::string schema =
      R"("inputSchema":{"type":"object","properties":{"text":{"type":"string","description":"what to echo"},"count":{"type":"integer","minimum":0,"description":"a number"},"items":{"type":"array","items":{"type":"string"},"description":"a list"}},"required":["text"],"additionalProperties":false})";
  // destructiveHint false comes from Tool's default; openWorldHint is true for this tool although
  // no field of Tool sets it.
  const std::string annotations =
      R"("annotations":{"title":"Echo","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true})";
  const std::string text =
      R"({"content":[{"type":"text","text":"{\"text\":\"a\",\"count\":0,\"items\":0}"}])";
  const Case cases[] = {
      {"2025-06-18",
       R"({"name":"echo","title":"Echo","description":"echoes",)" + schema +
           R"(,"outputSchema":{"type":"object"},)" + annotations + "}",
       text + R"(,"structuredContent":{"text":"a","count":0,"items":0}})",
       R"("progress":1,"message":"one"})"},
      {"2025-03-26", R"({"name":"echo","description":"echoes",)" + schema + "," + annotations + "}",
       text + "}", R"("progress":1,"message":"one"})"},
      {"2024-11-05", R"({"name":"echo","description":"echoes",)" + schema + "}", text + "}",
       R"("progress":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A fresh session on the same sink: its lines follow the earlier ones.
    TearDown();
    SetUp();
    const size_t base = out_.lines().size();
    initialize(c.version);
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    send(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a"}}})");
    send(
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tick","_meta":{"progressToken":"t"}}})");
    // Six lines: the answers to initialize and tools/list, the echo and tick results, and tick's
    // two progress notifications.
    auto all = out_.waitFor(base + 6);
    ASSERT_EQ(all.size(), base + 6);
    // The two calls run side by side: their lines come in either order.
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(base), all.end());
    // Finds the first line starting with head. For progress, that is the notification with
    // progress 1.
    auto first = [&lines](const std::string& head) {
      for (const std::string& l : lines) {
        if (l.starts_with(head)) {
          return l;
        }
      }
      return std::string();
    };
    // The version the session settled on, searched for within the answer to initialize.
    EXPECT_NE(lines[0].find(R"("protocolVersion":")" + c.version + "\""), std::string::npos);
    // Position 0 means the answer starts with the echo tool, and the comma means more tools follow
    // it.
    EXPECT_EQ(lines[1].find(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + c.echoTool + ","),
              0u)
        << lines[1];
    EXPECT_EQ(first(R"({"jsonrpc":"2.0","id":2,)"),
              R"({"jsonrpc":"2.0","id":2,"result":)" + c.echoResult + "}");
    EXPECT_EQ(
        first(R"({"jsonrpc":"2.0","method":"notifications/progress")"),
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t",)" +
            c.progress + "}");
  }
}

TEST_F(ServerTest, DocumentsAsPromptsAndResources) {
  initialize();
  // Prompt names and resource URIs are matched exactly. An unknown URI gets -32002 rather than an
  // invalid-params error. logging/setLevel accepts only the protocol's level names.
  const std::string cases[][2] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"name":"guide","title":"Guide","description":"how to"}]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"guide"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"description":"how to","messages":[{"role":"user","content":{"type":"text","text":"# Guide\n"}}]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"GUIDE"}})",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: no prompt by that \"name\" (see prompts/list)"}})j"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"result":{"resources":[{"uri":"test://guide.md","name":"guide","title":"Guide","description":"how to","mimeType":"text/markdown","size":8}]}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"test://guide.md"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"contents":[{"uri":"test://guide.md","mimeType":"text/markdown","text":"# Guide\n"}]}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":"test://other"}})",
       R"j({"jsonrpc":"2.0","id":6,"error":{"code":-32002,"message":"Resource not found (see resources/list)"}})j"},
      {R"({"jsonrpc":"2.0","id":7,"method":"logging/setLevel","params":{"level":"loud"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: logging/setLevel needs a \"level\" of the protocol"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"logging/setLevel","params":{"level":"error"}})",
       R"({"jsonrpc":"2.0","id":8,"result":{}})"},
  };
  size_t seen = 1;
  for (const auto& c : cases) {
    send(c[0]);
    auto lines = out_.waitFor(++seen);
    ASSERT_EQ(lines.size(), seen) << c[0];
    EXPECT_EQ(lines.back(), c[1]);
  }
}

// Before 2025-11-25 the same missing argument is a JSON-RPC -32602 error, and the message starts
// with "Invalid params: " instead of the tool-result prefix.
TEST_F(ServerTest, InputErrorsAreProtocolErrorsBefore20251125) {
  initialize("2025-06-18");
  send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  auto lines = out_.waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: 缺少必填参数 text"}})");
}

TEST_F(ServerTest, OversizedLineIsRefusedAndSkipped) {
  initialize();
  // Over the limit in pieces, then a request on the same write after its line feed.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")";
  big.append(kMaxLineBytes, 'a');
  big += "\"}}";
  // Written from its own thread because the pipe cannot hold 4 MiB: the write blocks until the
  // server has read it, while this thread waits for answers.
  std::thread writer([&] { send(big + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})"); });
  auto lines = out_.waitFor(3);
  writer.join();
  ASSERT_EQ(lines.size(), 3u);
  // The skipped line's id is never read, so the error carries id null.
  EXPECT_EQ(
      lines[1],
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: a message longer than 4 MiB was skipped"}})");
  // The ping after the same write is answered, so reading starts again right after the skipped
  // line's line feed.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST_F(ServerTest, CancelOneOfTwoRequestsInFlight) {
  initialize();
  send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"block"}})");
  // Polls up to about 500 ms until the block call is inside its wait.
  for (int i = 0; i < 500 && !blocked_; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(blocked_);
  // The blocked call does not hold up another one.
  send(
      R"({"jsonrpc":"2.0","id":"fast","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
  auto lines = out_.waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  // The fast call is answered while the slow one still holds its place, so calls run side by side.
  EXPECT_NE(lines[1].find(R"("id":"fast")"), std::string::npos) << lines[1];

  // Same id written another way: the cancellation still finds it.
  const auto start = std::chrono::steady_clock::now();
  send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"user"}})");
  for (int i = 0; i < 1000 && !sawCancel_; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(sawCancel_);
  // The cancellation must reach the running call within 100 ms, not after its 30 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  // The cancelled request gets no answer; the next one does.
  send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  lines = out_.waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  // Had the cancelled call been answered, its line would come before the ping's and take this
  // place.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":"after","result":{}})");
}

TEST_F(ServerTest, AtMostAFixedNumberOfCallsRunAtOnce) {
  initialize();
  const int limit = static_cast<int>(kMaxConcurrentCalls);
  // One more block call than there are places: eight start and the ninth waits.
  for (int i = 1; i <= limit + 1; ++i) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"block"}})");
  }
  for (int i = 0; i < 2000 && started_ < limit; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // The last one waits for its turn; requests that are no tool call are still answered.
  send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // The ping is answered even though every place is taken, and started_ shows the ninth call has
  // not begun.
  EXPECT_EQ(out_.waitFor(2).size(), 2u);
  EXPECT_EQ(started_, limit);
  // Cancelling a running call frees its place, so the waiting ninth call starts. TearDown later
  // cancels the others by closing the input.
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  for (int i = 0; i < 2000 && started_ < limit + 1; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(started_, limit + 1);
}

TEST_F(ServerTest, EndOfInputCancelsRunningCalls) {
  initialize();
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}})");
  for (int i = 0; i < 500 && !blocked_; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(blocked_);
  // End of input makes run() return after cancelling the running call.
  closeInput();
  thread_.join();
  // TearDown joins thread_, so it gets an empty thread to join; closeInput there does nothing
  // because the end is already closed.
  thread_ = std::thread([] {});
  EXPECT_TRUE(sawCancel_);
  EXPECT_EQ(status_, 0);
  // Only the answer to initialize was written: the cancelled call got none.
  EXPECT_EQ(out_.lines().size(), 1u);
}

TEST_F(ServerTest, ProgressGoesToTheRequestsToken) {
  initialize();
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tick","_meta":{"progressToken":"t1"}}})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tick"}})");
  // Five lines: the answer to initialize, two results, and the two notifications of request 1.
  // Request 2 sent no progressToken, so it gets none.
  auto lines = out_.waitFor(5);
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> progress;
  for (const std::string& l : lines) {
    if (l.find("notifications/progress") != std::string::npos) {
      progress.push_back(l);
    }
  }
  // The counter belongs to the request and starts at 1, and the notifications carry that request's
  // token.
  EXPECT_EQ(
      progress,
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t1","progress":1,"message":"one"}})",
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t1","progress":2,"message":"two"}})"}));
}

TEST_F(ServerTest, WithoutTheRootsCapabilityNoneAreDeclared) {
  auto where = [this](int id) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"where"}})");
  };
  // Without the capability: none declared.
  initialize();
  where(1);
  // Two lines and no roots/list question: without the roots capability the call answers "none"
  // without asking the host.
  auto lines = out_.waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"none"}],"isError":true}})");
}

TEST_F(ServerTest, RootsFromTheHost) {
  // The three failures below are also logged to the host. Keeping those notifications apart keeps
  // the line counts fixed; they are checked at the end.
  out_.setKeepLogs(false);
  send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true}}}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  auto where = [this](int id) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"where"}})");
  };
  auto answer = [](int id, const std::string& text) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"result":{"content":[{"type":"text","text":")" + text + R"("}],"isError":true}})";
  };
  auto question = [](int n) {
    return R"({"jsonrpc":"2.0","id":"lvg-roots-)" + std::to_string(n) +
           R"(","method":"roots/list","params":{}})";
  };
  // Right after initialized the server asks roots/list itself. Its ids count up as lvg-roots-1, -2
  // and so on across the session.
  ASSERT_EQ(out_.waitFor(2).size(), 2u);  // the answer to initialize, the question for roots
  // A call waits for the answer.
  where(1);
  send(
      R"({"jsonrpc":"2.0","id":"lvg-roots-1","result":{"roots":[{"uri":"file:///a"},{"uri":"file:///b","name":"b"}]}})");
  auto lines = out_.waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], answer(1, "2 file:///a file:///b"));
  // Changes while a question is out ask once more after its answer, not once each.
  for (int i = 0; i < 50; ++i) {
    send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  }
  where(2);
  ASSERT_EQ(out_.waitFor(4).size(), 4u);
  EXPECT_EQ(out_.lines()[3], question(2));
  send(R"({"jsonrpc":"2.0","id":"lvg-roots-2","result":{"roots":[{"uri":"file:///old"}]}})");
  lines = out_.waitFor(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], question(3));
  send(R"({"jsonrpc":"2.0","id":"lvg-roots-3","result":{"roots":[]}})");
  lines = out_.waitFor(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], answer(2, "none"));

  // An error for an answer is told as the host's, and the next call asks again.
  send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  where(3);
  ASSERT_EQ(out_.waitFor(7).size(), 7u);
  // The call is waiting for the answer (one arriving before it would not be its failure).
  std::this_thread::sleep_for(100ms);
  send(R"({"jsonrpc":"2.0","id":"lvg-roots-4","error":{"code":-32601,"message":"no roots here"}})");
  lines = out_.waitFor(8);
  ASSERT_EQ(lines.size(), 8u);
  // The error text names the host's message and code. Nothing is kept from it, so the next call
  // asks again with question 5.
  EXPECT_EQ(lines[7],
            answer(3,
                   "error: MCP 主机以错误答复根目录请求（roots/list）：no roots here，代码 "
                   "-32601；稍后重试时会再次询问主机"));
  where(4);
  lines = out_.waitFor(9);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[8], question(5));
  send(R"({"jsonrpc":"2.0","id":"lvg-roots-5","result":{"roots":[{"uri":"file:///c"}]}})");
  lines = out_.waitFor(10);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[9], answer(4, "1 file:///c"));

  // No answer in time: the call says so; a late answer to that question is not taken, and the
  // next call asks again.
  send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  where(5);
  // No answer within rootsWait (300 ms): the call fails. The late answer to question 6 is not
  // taken, since the next call asks question 7.
  lines = out_.waitFor(12);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10], question(6));
  EXPECT_EQ(lines[11], answer(5,
                              "error: MCP 主机在 300 毫秒内没有答复根目录请求（roots/list），"
                              "无法确定允许的目录；稍后重试时会再次询问主机"));
  send(R"({"jsonrpc":"2.0","id":"lvg-roots-6","result":{"roots":[{"uri":"file:///late"}]}})");
  where(6);
  lines = out_.waitFor(13);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[12], question(7));
  send(R"({"jsonrpc":"2.0","id":"lvg-roots-7","result":{"roots":[{"uri":"file:///d"}]}})");
  lines = out_.waitFor(14);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[13], answer(6, "1 file:///d"));
  // An answer that is not a list of roots.
  send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  where(7);
  ASSERT_EQ(out_.waitFor(15).size(), 15u);
  std::this_thread::sleep_for(100ms);
  // A root without "uri" (here spelled "URI") makes the whole answer unusable.
  send(R"({"jsonrpc":"2.0","id":"lvg-roots-8","result":{"roots":[{"URI":"file:///e"}]}})");
  lines = out_.waitFor(16);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[15], answer(7,
                              "error: MCP 主机对根目录请求（roots/list）的答复中有一项缺少 "
                              "uri；稍后重试时会再次询问主机"));
  // Each of the three problems also went to the host's log.
  auto logs = out_.logs();
  // One warning each for the host's error, the time-out and the unusable answer. The logger is the
  // ServerInfo name.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(
      logs[0].find(
          R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"warning","logger":"test","data":"MCP 主机以错误答复)"),
      0u)
      << logs[0];
}

TEST_F(ServerTest, HostRootsAreAskedForAfterInitialized) {
  send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true}}}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // This change arrives while question 1 is still out, so no second question is sent yet and the
  // ping is answered next.
  send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  auto lines = out_.waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":"lvg-roots-1","method":"roots/list","params":{}})");
  // The change came while the first question was out: asked once more, after its answer.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":"p","result":{}})");
  send(R"({"jsonrpc":"2.0","id":"lvg-roots-1","result":{"roots":[]}})");
  lines = out_.waitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  // Only after question 1 is answered does the deferred change lead to question 2.
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":"lvg-roots-2","method":"roots/list","params":{}})");
}

TEST_F(ServerTest, PausedCallsHoldNoThread) {
  initialize();
  // Far more calls paused between steps than there are threads: every one ends, and a new
  // call starts at once all the while.
  const int calls = 5 * static_cast<int>(kMaxConcurrentCalls);
  for (int i = 1; i <= calls; ++i) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"steps","arguments":{"count":10}}})");
  }
  const auto start = std::chrono::steady_clock::now();
  send(
      R"({"jsonrpc":"2.0","id":"e","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
  bool echoed = false;
  // waitFor returns every line so far; the loop looks again until the echo shows up or 5 s pass.
  while (!echoed && std::chrono::steady_clock::now() - start < 5s) {
    for (const std::string& l : out_.waitFor(2)) {
      echoed = echoed || l.find(R"("id":"e")") != std::string::npos;
    }
  }
  ASSERT_TRUE(echoed);
  // The ten pauses of 50 ms are done long before any of the calls ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  // Every call ends: 40 step answers plus the echo and the answer to initialize.
  EXPECT_EQ(out_.waitFor(static_cast<size_t>(calls) + 2).size(), static_cast<size_t>(calls) + 2);
}

TEST_F(ServerTest, WaitingCallsAreBounded) {
  initialize();
  const int running = static_cast<int>(kMaxConcurrentCalls);
  const int waiting = static_cast<int>(kMaxWaitingCalls);
  // Eight calls take the places, 32 wait, and the 41st goes beyond kMaxWaitingCalls.
  for (int i = 1; i <= running + waiting + 1; ++i) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"block"}})");
    // After the eighth send, waits until all eight have started, so the next 32 really wait rather
    // than taking a place just freed.
    for (int n = 0; i == running && n < 2000 && started_ < running; ++n) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // One beyond the bound is refused at once, naming it; the input is still read.
  auto lines = out_.waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  // The refusal is a tool result with isError, written at once, not a protocol error. Its text
  // names the bound of 32.
  EXPECT_EQ(
      lines[1].find(
          R"({"jsonrpc":"2.0","id":)" + std::to_string(running + waiting + 1) +
          R"(,"result":{"content":[{"type":"text","text":"lvg-mcp 繁忙：本次调用未执行。同时等待开始的调用最多 32 个)"),
      0u)
      << lines[1];
  EXPECT_NE(lines[1].find(R"("isError":true)"), std::string::npos);
  // A cancelled call leaves room for one more.
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
       std::to_string(running + 1) + "}}");
  send(R"({"jsonrpc":"2.0","id":"more","method":"tools/call","params":{"name":"block"}})");
  send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  lines = out_.waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  // Had "more" been refused, its answer would come before the ping's and take this place.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":"p","result":{}})");
}

}  // namespace
}  // namespace lvg::mcp
