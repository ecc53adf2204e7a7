/*
 * Tests `decodeTaskState` and the `status`, `cancel` and `wait` commands against a `TestGateway`.
 * Most tests run the CLI in-process through the `TaskCommands` fixture. They check the exit
 * status, stdout, stderr and the requests the gateway received. `Interleaved` puts both streams
 * into one tagged log, so tests can check the order of document and note. `WaitProcess` runs the
 * real binary and sends it SIGINT, to cover interruption by a signal.
 */
#include "commands/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support/command_fixture.h"
#include "support/process.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::commands {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::runLvg;
using testing::RunResult;
using testing::TestGateway;

// The note `cmdWait` adds after a failed poll. `kInterrupted` is the one it writes after
// cancellation.
const std::string kAborted =
    "lvg: 等待已中止。请稍后用 lvg status T1 继续查询，保留原任务，不要重新提交。\n";
const std::string kInterrupted =
    "lvg: 等待被中断。请稍后用 lvg status T1 继续查询，不要重新提交。\n";

// The compact document the gateway replies with.
std::string taskDoc(std::string_view state) {
  return R"({"id":"T1","state":")" + std::string(state) + "\"}";
}
// The same document as `print` writes it to stdout: two-space indent and a trailing newline.
std::string taskIndented(std::string_view state) {
  return "{\n  \"id\": \"T1\",\n  \"state\": \"" + std::string(state) + "\"\n}\n";
}

// Both standard streams written into one log, so that tests see their order.
class Interleaved {
 public:
  // Each write is prefixed by its tag, so a message written in several pieces would show several
  // tags.
  class Tagged : public util::Writer {
   public:
    Tagged(std::string& log, const char* tag) : log_(log), tag_(tag) {}
    void write(std::string_view data) override {
      log_ += tag_;
      log_.append(data);
    }

   private:
    std::string& log_;
    const char* tag_;
  };

  std::string log;
  Tagged out{log, "[out]"};
  Tagged err{log, "[err]"};
};

class TaskCommands : public testing::CommandFixture {
 protected:
  // Runs with stdout and stderr in one log; returns the exit status.
  int runInterleaved(std::vector<std::string> args, std::string& log) {
    args.insert(args.begin(), {"--config", config_});
    util::Cancel cancel;
    util::StringReader in("");
    Interleaved streams;
    // Falls back to a default `Transport` when the gateway offers none.
    int status = cli::Run(cancel, args, in, streams.out, streams.err,
                          gw_.transport().value_or(gateway::Transport{}));
    log = streams.log;
    return status;
  }
};

// A non-string state gives nullopt, and so does a document that is neither an object nor null. A
// null or missing state gives an empty string.
TEST(DecodeTaskState, AcceptsObjectsAndNullOnly) {
  struct Case {
    std::string doc;
    std::optional<std::string> state;
  };
  const std::vector<Case> cases = {
      {R"({"state":"queued","id":"T1"})", "queued"},
      {R"({"STATE":"failed"})", "failed"},
      {R"({"state":"queued","State":"succeeded"})", "succeeded"},
      {R"({"state":"a\u0062c"})", "abc"},
      {R"({"state":null})", ""},
      {R"({"id":"T1"})", ""},
      {"null", ""},
      {" {} ", ""},
      {R"({"state":5})", std::nullopt},
      {R"({"state":["queued"]})", std::nullopt},
      {R"({"state":true})", std::nullopt},
      {R"(["state"])", std::nullopt},
      {R"("queued")", std::nullopt},
      {"42", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commands::decodeTaskState(c.doc), c.state) << c.doc;
  }
}

// `status` and `cancel` take no flags, so "--" counts as a second argument. For `wait`, arguments
// after "--" are all positional. "-T1" is read as a flag, and "10" without a unit fails duration
// parsing.
TEST_F(TaskCommands, StatusAndCancelUsage) {
  const std::string status = "用法：lvg status <任务ID>";
  const std::string cancel = "用法：lvg cancel <任务ID>";
  const std::string wait = "用法：lvg wait <任务ID> [--timeout 10m]";
  const std::vector<testing::UsageCase> cases = {
      {{"status"}, status},
      {{"status", "T1", "T2"}, status},
      {{"status", "   "}, status},
      {{"status", "--", "T1"}, status},
      {{"cancel"}, cancel},
      {{"cancel", "T1", "T2"}, cancel},
      {{"cancel", "\u3000"}, cancel},
      {{"wait"}, wait},
      {{"wait", " "}, wait},
      {{"wait", "T1", "T2"}, wait},
      {{"wait", "T1", "--", "--timeout", "90s"}, wait},
      {{"wait", "-T1"}, "flag provided but not defined: -T1"},
      {{"wait", "T1", "--timeout"}, "flag needs an argument: -timeout"},
      {{"wait", "T1", "--timeout", "10"}, "invalid value \"10\" for flag -timeout: parse error"},
      {{"wait", "--help", "T1"}, "flag: help requested"},
  };
  expectUsageErrors(cases);
}

// The ID becomes one escaped path segment: "a/b?c" turns into a%2Fb%3Fc, and spaces turn into %20.
// A cancel is a POST with the body "{}".
TEST_F(TaskCommands, StatusAndCancelEscapeTheId) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"status", "T1"}, "GET", "/v1/tasks/T1", ""},
      {{"status", "--help"}, "GET", "/v1/tasks/--help", ""},
      {{"status", "a/b?c"}, "GET", "/v1/tasks/a%2Fb%3Fc", ""},
      {{"status", " t 1 "}, "GET", "/v1/tasks/%20t%201%20", ""},
      {{"cancel", "T1"}, "POST", "/v1/tasks/T1/cancel", "{}"},
      {{"cancel", "-h"}, "POST", "/v1/tasks/-h/cancel", "{}"},
      {{"cancel", "a/b"}, "POST", "/v1/tasks/a%2Fb/cancel", "{}"},
      // Dot segments are IDs like any other, never resolved against the path.
      {{"status", "."}, "GET", "/v1/tasks/.", ""},
      {{"cancel", ".."}, "POST", "/v1/tasks/../cancel", "{}"},
  };
  gw_.on("GET", "/v1/tasks/*", Reply::data(taskDoc("generating")));
  gw_.on("POST", "/v1/tasks/*", Reply::data(taskDoc("cancelled")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, taskIndented(c.method == "GET" ? "generating" : "cancelled"));
    EXPECT_EQ(r.err, "");
    auto req = gw_.lastRequest();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
  }
}

// A gateway error gives exit status 3 and one line on stderr, with nothing on stdout.
TEST_F(TaskCommands, StatusGatewayError) {
  gw_.on("GET", "/v1/tasks/T1", Reply::error(404, "task_not_found", "任务不存在"));
  RunResult r = run({"status", "T1"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lvg: 网关错误（HTTP 404，task_not_found）：任务不存在\n");
}

// The expected statuses are 4 for failed or cancelled, 0 for succeeded and 5 for the review
// states.
TEST_F(TaskCommands, WaitEndsOnFinalAndReviewStates) {
  const std::string success = "lvg: 任务已成功；交付确认仍需 lvg download 校验。\n";
  auto review = [](std::string_view state) {
    return "lvg: 任务 T1 状态为 " + std::string(state) +
           "：提交结果未知或需人工核实，请联系网关管理员处理；客户端不会自动重试生成。\n";
  };
  struct Case {
    std::string state;
    int status;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"failed", 4, "[out]" + taskIndented("failed")},
      {"cancelled", 4, "[out]" + taskIndented("cancelled")},
      {"succeeded", 0, "[out]" + taskIndented("succeeded") + "[err]" + success},
      {"needs_review", 5,
       "[err]" + review("needs_review") + "[out]" + taskIndented("needs_review")},
      {"submit_unknown", 5,
       "[err]" + review("submit_unknown") + "[out]" + taskIndented("submit_unknown")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    gw_.on("GET", "/v1/tasks/T1", Reply::data(taskDoc(c.state)));
    size_t before = gw_.requestCount();
    std::string log;
    // A final state wins over a timeout that has already run out.
    EXPECT_EQ(runInterleaved({"wait", "--timeout", "1ns", "T1"}, log), c.status);
    EXPECT_EQ(log, c.log);
    // Exactly one request per case: a final state ends the wait at once.
    EXPECT_EQ(gw_.requestCount(), before + 1);
  }
}

TEST_F(TaskCommands, WaitTimesOutAfterTheFirstPollWithTheDocumentFirst) {
  // The 20ms delay outlasts the 1ms timeout, so the first poll returns after the deadline.
  gw_.on("GET", "/v1/tasks/T1", Reply::data(taskDoc("generating")).withDelay(20ms));
  std::string log;
  // Status 6, with the document on stdout before the timeout note.
  EXPECT_EQ(runInterleaved({"wait", "T1", "--timeout", "1ms"}, log), 6);
  EXPECT_EQ(log, "[out]" + taskIndented("generating") +
                     "[err]lvg: 等待超时：任务 T1 尚未结束。请稍后用 lvg status T1 "
                     "继续查询；保留原任务，不要重新提交。\n");
  EXPECT_EQ(gw_.requestCount(), 1u);
}

TEST_F(TaskCommands, WaitPollsAgainOnOneConnection) {
  // Final words in another letter case are not final. The short timeout only shortens the pause:
  // the second poll's final state wins over the deadline that has passed by then.
  for (std::string_view first : {"Failed", "SUCCEEDED", "queued"}) {
    SCOPED_TRACE(first);
    // A fresh gateway for each case, so its request and connection counts start at zero.
    TestGateway gw;
    std::string config = gw.writeConfig(dir_.path(), TestGateway::kKey, "second.json");
    gw.onSequence("GET", "/v1/tasks/T%201",
                  {Reply::data(taskDoc(first)), Reply::data(R"({"id":"T1","state":"failed"})")});
    // The ID "T 1" travels as T%201. The first state ("Failed", "SUCCEEDED", "queued") is not
    // final, so a second poll gets "failed" and the wait exits with 4.
    RunResult r =
        runLvg({"--config", config, "wait", "T 1", "--timeout", "150ms"}, "", gw.transport());
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, taskIndented("failed"));
    EXPECT_EQ(r.err, "");
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/tasks/T%201");
    EXPECT_EQ(reqs[1].target, "/v1/tasks/T%201");
    // Both polls reuse the single client's connection.
    EXPECT_EQ(gw.connections(), 1u);
  }
}

// A deadline nearer than the next poll cuts the pause short: the wait ends at the deadline, not
// at the end of a whole poll pause.
TEST_F(TaskCommands, WaitTimeoutCutsThePauseShort) {
  gw_.on("GET", "/v1/tasks/T1", Reply::data(taskDoc("generating")));
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run({"wait", "T1", "--timeout", "150ms"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 6) << r.err;
  // Far below the pause between polls, which a wait without the cut would sleep in full.
  static_assert(commands::kPollInterval >= 2s);
  // With a 150ms timeout, finishing in under 1s proves the pause was cut short rather than slept
  // in full.
  EXPECT_LT(took, 1s);
  // A second poll at the deadline, unless the first one already took longer than the timeout.
  EXPECT_GE(gw_.requestCount(), 1u);
  EXPECT_LE(gw_.requestCount(), 2u);
}

TEST_F(TaskCommands, WaitRejectsMalformedDocumentsWithoutTheNote) {
  // An empty state, a null state and a missing state are all rejected here, even though
  // `decodeTaskState` turns null and missing into an empty string.
  for (std::string doc : {R"({"state":5})", R"([{"state":"failed"}])", R"({"id":"T1"})",
                          R"({"state":""})", R"({"state":null})", "null", R"("failed")"}) {
    SCOPED_TRACE(doc);
    gw_.on("GET", "/v1/tasks/T1", Reply::data(doc));
    // The tiny timeout ends the test at once should a document be taken for a running task.
    RunResult r = run({"wait", "T1", "--timeout", "1ms"});
    // Status 1, nothing on stdout and no resume note.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lvg: 任务响应格式无效\n");
  }
}

TEST_F(TaskCommands, WaitRequestFailureAddsTheNote) {
  gw_.on("GET", "/v1/tasks/T1", Reply::error(404, "task_not_found", "任务不存在"));
  std::string log;
  // The gateway's 404 gives status 3: the error line first, then the abort note.
  EXPECT_EQ(runInterleaved({"wait", "T1"}, log), 3);
  EXPECT_EQ(log, "[err]lvg: 网关错误（HTTP 404，task_not_found）：任务不存在\n[err]" + kAborted);

  // A failure that is not the gateway's keeps exit status 1.
  gw_.on("GET", "/v1/tasks/T1", Reply::redirect(302, "http://127.0.0.1:1/elsewhere"));
  RunResult r = run({"wait", "T1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lvg: 网关返回了重定向，已被拒绝\n" + kAborted);
}

TEST_F(TaskCommands, WaitWithoutLimitEndsOnlyByCancellation) {
  // Zero and negative timeouts set no deadline: the wait pauses instead of timing out.
  for (std::string timeout : {"0", "-5s"}) {
    SCOPED_TRACE(timeout);
    TestGateway gw;
    std::string config = gw.writeConfig(dir_.path(), TestGateway::kKey, "unbounded.json");
    gw.on("GET", "/v1/tasks/T1", Reply::data(taskDoc("generating")));
    // Each case builds its own gateway and cancel token.
    util::Cancel cancel;
    // Waits for the first request, then 100ms more, which lands inside the pause between polls. If
    // the wait for a request fails, it cancels at once.
    std::thread canceller([&] {
      if (gw.waitForRequests(1)) {
        std::this_thread::sleep_for(100ms);
      }
      cancel.cancel();
    });
    RunResult r = runLvg({"--config", config, "wait", "--timeout", timeout, "T1"}, "",
                         gw.transport(), &cancel);
    canceller.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kInterrupted);
    // Exactly one request: the 100ms wait ends before the 2s pause between polls would allow a
    // second.
    EXPECT_EQ(gw.requestCount(), 1u);
  }
}

// The real binary, interrupted by SIGINT as a user would.
class WaitProcess : public TaskCommands {
 protected:
  // Spawns the binary and sends SIGINT once the gateway has seen a request, after the given delay.
  // `finish` stops waiting after 10s, so `timedOut` false shows the signal ended the run.
  testing::ProcessResult runInterrupted(std::chrono::milliseconds afterFirstRequest) {
    auto p = testing::Process::spawn(LVG_BINARY, {"--config", config_, "wait", "T1"});
    EXPECT_TRUE(p.has_value());
    if (!p) {
      return {};
    }
    testing::SignalPlan plan{SIGINT, [this] { return gw_.requestCount() >= 1; }, afterFirstRequest};
    return p->finish(10s, &plan);
  }
};

TEST_F(WaitProcess, SigintDuringThePause) {
  gw_.on("GET", "/v1/tasks/T1", Reply::data(taskDoc("generating")));
  // 600ms after the first request the process is in the pause between polls, so it reports the
  // interrupt note alone.
  auto r = runInterrupted(600ms);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kInterrupted);
  EXPECT_EQ(gw_.requestCount(), 1u);
}

TEST_F(WaitProcess, SigintDuringASlowRequest) {
  // The 5s reply delay keeps the first request open when SIGINT arrives at 100ms.
  gw_.on("GET", "/v1/tasks/T1", Reply::data(taskDoc("generating")).withDelay(5s));
  auto r = runInterrupted(100ms);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A cancelled request counts as a failed poll, so the cancellation error comes first, followed
  // by the abort note.
  EXPECT_EQ(r.err, "lvg: 请求已取消\n" + kAborted);
}

}  // namespace
}  // namespace lvg::commands
