/*
 * Exercises pageQuery directly, and the query commands end to end against a test gateway. The
 * cases cover the target and headers each command sends, usage errors that stop before the
 * configuration is read, path-segment escaping of notification IDs, null data, gateway errors
 * exiting with 3, and the plain error when no configuration exists.
 */
#include "commands/queries.h"

#include <gtest/gtest.h>

#include "support/command_fixture.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::commands {
namespace {

using testing::Reply;
using testing::RunResult;
using testing::TestGateway;

// A compact answer, and below it the exact text printJSON must print for it.
constexpr char kDoc[] = R"({"items":[{"id":1}],"total":1})";
constexpr char kDocIndented[] =
    "{\n  \"items\": [\n    {\n      \"id\": 1\n    }\n  ],\n  \"total\": 1\n}\n";

class QueryCommands : public testing::CommandFixture {};

TEST(PageQuery, AddsOnlyGivenValuesInNameOrder) {
  EXPECT_EQ(commands::pageQuery("/v1/ledger", -1, -1), "/v1/ledger");
  EXPECT_EQ(commands::pageQuery("/v1/ledger", 0, -1), "/v1/ledger?limit=0");
  EXPECT_EQ(commands::pageQuery("/v1/ledger", -1, 0), "/v1/ledger?offset=0");
  EXPECT_EQ(commands::pageQuery("/v1/files", 20, 40), "/v1/files?limit=20&offset=40");
  // The largest int64 is printed in full.
  EXPECT_EQ(commands::pageQuery("/v1/files", INT64_MAX, 7),
            "/v1/files?limit=9223372036854775807&offset=7");
}

TEST_F(QueryCommands, GetsPathWithQueryAndPrintsData) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
  };
  // A bare "--" is accepted, --limit -1 equals leaving it out, a single dash works like two,
  // --offset=40 is one token, and 0x10 is read as 16. The target always puts limit before offset,
  // whatever the flag order.
  const std::vector<Case> cases = {
      {{"me"}, "/v1/me"},
      {{"models"}, "/v1/models"},
      {{"models", "--"}, "/v1/models"},
      {{"ledger"}, "/v1/ledger"},
      {{"ledger", "--limit", "-1"}, "/v1/ledger"},
      {{"ledger", "--limit", "20", "--offset", "40"}, "/v1/ledger?limit=20&offset=40"},
      {{"ledger", "--offset=40", "-limit", "20"}, "/v1/ledger?limit=20&offset=40"},
      {{"ledger", "--limit", "0x10"}, "/v1/ledger?limit=16"},
      {{"files", "--offset", "0"}, "/v1/files?offset=0"},
      {{"notifications"}, "/v1/notifications"},
      {{"notifications", "--limit", "5"}, "/v1/notifications?limit=5"},
  };
  // One wildcard route answers every GET under /v1, so all cases share it.
  gw_.on("GET", "/v1/*", Reply::data(kDoc));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    size_t before = gw_.requestCount();
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kDocIndented);
    EXPECT_EQ(r.err, "");
    // Each command must send exactly one request.
    ASSERT_EQ(gw_.requestCount(), before + 1);
    auto req = gw_.lastRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(TestGateway::kKey));
    // Read commands never send an idempotency key.
    EXPECT_FALSE(req.hasHeader("Idempotency-Key"));
  }
}

TEST_F(QueryCommands, UsageErrorsComeBeforeTheConfiguration) {
  // models defines no --limit, anything after "--" or after a positional argument is not a flag,
  // and an uppercase READ is not the subcommand.
  const std::vector<testing::UsageCase> cases = {
      {{"ledger", "--limit", "-2"}, "--limit 与 --offset 必须是非负整数"},
      {{"files", "--offset", "-5"}, "--limit 与 --offset 必须是非负整数"},
      {{"notifications", "--limit", "5", "--offset", "-9"}, "--limit 与 --offset 必须是非负整数"},
      {{"me", "extra"}, "该命令不需要额外参数"},
      {{"models", "--limit", "5"}, "flag provided but not defined: -limit"},
      {{"ledger", "extra", "--limit", "5"}, "该命令不需要额外参数"},
      {{"ledger", "--", "--limit", "5"}, "该命令不需要额外参数"},
      {{"ledger", "--limit"}, "flag needs an argument: -limit"},
      {{"files", "-h"}, "flag: help requested"},
      {{"notifications", "--limit", "5", "read", "X"}, "该命令不需要额外参数"},
      {{"notifications", "READ", "X"}, "该命令不需要额外参数"},
      {{"notifications", "read"}, "用法：lvg notifications read <通知ID>"},
      {{"notifications", "read", "a", "b"}, "用法：lvg notifications read <通知ID>"},
      {{"notifications", "read", " \t\u3000"}, "用法：lvg notifications read <通知ID>"},
  };
  expectUsageErrors(cases);
}

TEST_F(QueryCommands, NotificationReadEscapesTheIdAsOneSegment) {
  struct Case {
    std::string id;
    std::string target;
  };
  // The ID becomes one segment. Slash, space, ? and # are percent-encoded, = is left as it is, and
  // surrounding spaces are kept rather than trimmed.
  const std::vector<Case> cases = {
      {"n1", "/v1/notifications/n1/read"},
      {"--limit", "/v1/notifications/--limit/read"},
      {"a/b c", "/v1/notifications/a%2Fb%20c/read"},
      {" n1 ", "/v1/notifications/%20n1%20/read"},
      {"x?y=1#z", "/v1/notifications/x%3Fy=1%23z/read"},
  };
  gw_.on("POST", "/v1/notifications/*", Reply::data(R"({"read":true})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RunResult r = run({"notifications", "read", c.id});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\n  \"read\": true\n}\n");
    EXPECT_EQ(r.err, "");
    auto req = gw_.lastRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    // The read POST sends the empty-object body.
    EXPECT_EQ(req.body, "{}");
  }
}

TEST_F(QueryCommands, NullDataPrintsNull) {
  gw_.on("GET", "/v1/files", Reply::data("null"));
  RunResult r = run({"files"});
  EXPECT_EQ(r.status, 0);
  // A JSON null is printed as null rather than treated as empty output.
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(QueryCommands, GatewayErrorsExitWithThree) {
  gw_.on("GET", "/v1/me", Reply::error(401, "unauthorized", ""));
  gw_.on("POST", "/v1/notifications/*", Reply::error(404, "not_found", "通知不存在"));
  RunResult me = run({"me"});
  EXPECT_EQ(me.status, 3);
  EXPECT_EQ(me.out, "");
  // A 401 without a message gets the client's hint about the key, while the 404 passes the
  // gateway's message through.
  EXPECT_EQ(me.err, "lvg: 网关错误（HTTP 401，unauthorized）：认证失败：请检查配置中的用户 Key\n");
  RunResult read = run({"notifications", "read", "n9"});
  EXPECT_EQ(read.status, 3);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "lvg: 网关错误（HTTP 404，not_found）：通知不存在\n");
}

TEST_F(QueryCommands, MissingConfigurationIsAPlainError) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"me"}, {"ledger", "--limit", "3"}, {"notifications", "read", "n1"}}) {
    RunResult r = runWithoutConfig(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("lvg: ")) << r.err;
  }
  // None of the runs may reach the gateway when the configuration is missing.
  EXPECT_EQ(gw_.requestCount(), 0u);
}

}  // namespace
}  // namespace lvg::commands
