/*
 * Drives the front end through runLvg, checking exact stdout, stderr and exit status for help,
 * unknown words, --config handling and version. It also checks the message and status mapping of
 * errors directly through commands::Cli and apiError.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include "commands/cli.h"
#include "support/runner.h"

namespace lvg::cli {
namespace {

using testing::runLvg;

// Two-space indentation, members in declared order, and a final line feed.
const std::string kVersionOut =
    "{\n"
    "  \"version\": \"0.1.0\",\n"
    "  \"kit\": \"v0.1.0\",\n"
    "  \"mode\": \"demo\",\n"
    "  \"real_upstream\": \"disabled\",\n"
    "  \"note\": \"当前为演示集成：仅连接本网关的模拟任务，不访问真实绘澄账号或生成通道\"\n"
    "}\n";

// Byte size and line count pin the help text exactly; the substring checks catch column drift in
// two of its lines.
TEST(HelpText, HasThirtyLinesAndExactSize) {
  std::string_view h = helpText();
  EXPECT_EQ(h.size(), 1908u);
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 30);
  EXPECT_EQ(h.substr(0, h.find('\n')),
            "lvg — 绘澄网关用户客户端 v0.1.0（演示模式，未接入真实绘澄）");
  EXPECT_NE(h.find("\n  ledger [--limit N] [--offset N] 查询积分账本\n"), std::string_view::npos);
  EXPECT_NE(h.find("\n  help                            本帮助\n"), std::string_view::npos);
  EXPECT_TRUE(h.ends_with("本帮助\n"));
}

TEST(Run, HelpWords) {
  // The last two cases show that help wins over any trailing words and that --config is stripped
  // before the help word is seen.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"help"}, {"-h"}, {"--help"}, {"help", "me", "--bogus"}, {"--config", "a.json", "-h"}}) {
    auto r = runLvg(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, helpText());
    EXPECT_EQ(r.err, "");
  }
}

TEST(Run, NoCommandWritesHelpToStderr) {
  // Each case leaves no command word: in "--config help" the word help is consumed as the path, so
  // it is no help request.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--config", "a.json"}, {"--config", "help"}, {"--config=x"}}) {
    auto r = runLvg(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, helpText());
  }
}

TEST(Run, UnknownCommands) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // Words that differ from a command only by case or dashes are unknown. The last three cases show
  // a control byte and an invalid UTF-8 byte escaped by quote, and that "-config=x" is not taken
  // as the global option.
  for (const Case& c : std::vector<Case>{{"-help", "\"-help\""},
                                         {"HELP", "\"HELP\""},
                                         {"Me", "\"Me\""},
                                         {"--h", "\"--h\""},
                                         {"-?", "\"-?\""},
                                         {"a\tb\x01", "\"a\\tb\\x01\""},
                                         {"绘\xff", "\"绘\\xff\""},
                                         {"-config=x", "\"-config=x\""}}) {
    auto r = runLvg({c.word, "x"});
    EXPECT_EQ(r.status, 2) << c.word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lvg: 未知命令 " + c.quoted + "，运行 lvg help 查看用法\n");
  }
}

TEST(Run, ConfigOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A --config with no value fails even after "--", since splitGlobalArgs does not stop there.
  // Whitespace-only paths fail, and the three-byte case is treated as blank too.
  for (const Case& c : std::vector<Case>{
           {{"--config"}, "lvg: --config 需要一个文件路径参数\n"},
           {{"me", "--config"}, "lvg: --config 需要一个文件路径参数\n"},
           {{"wait", "--", "--config"}, "lvg: --config 需要一个文件路径参数\n"},
           {{"--config", "   ", "me"}, "lvg: 配置文件路径不能为空\n"},
           {{"--config=\t", "version"}, "lvg: 配置文件路径不能为空\n"},
           {{"--config", "\xE3\x80\x80"}, "lvg: 配置文件路径不能为空\n"},
       }) {
    auto r = runLvg(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(SplitGlobalArgs, TakesConfigFromAnywhere) {
  struct Case {
    Args args;
    std::string config;
    Args rest;
  };
  // Later occurrences override earlier ones and "--config=" resets the path to empty. The value
  // after --config may itself look like a flag, and --config is pulled out even between a flag and
  // its value. Only the exact spellings "--config" and "--config=" count, and the path keeps its
  // spaces.
  for (const Case& c : std::vector<Case>{
           {{"me", "--config", "a.json"}, "a.json", {"me"}},
           {{"--config", "a.json", "me"}, "a.json", {"me"}},
           {{"--config=a.json", "me"}, "a.json", {"me"}},
           {{"--config=a.json", "--config=", "me"}, "", {"me"}},
           {{"--config", "a", "--config", "", "me"}, "", {"me"}},
           {{"--config", "--config=b", "me"}, "--config=b", {"me"}},
           {{"ledger", "--limit", "--config", "x", "5"}, "x", {"ledger", "--limit", "5"}},
           {{"-config", "x", "--Config=y", "--config:z"},
            "",
            {"-config", "x", "--Config=y", "--config:z"}},
           {{"--config", " a.json ", "me"}, " a.json ", {"me"}},
           {{"wait", "--", "--config=c", "T"}, "c", {"wait", "--", "T"}},
       }) {
    auto g = splitGlobalArgs(c.args);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->configFile, c.config);
    EXPECT_EQ(g->rest, c.rest);
  }
}

TEST(Version, PrintsRecord) {
  // Version accepts a lone "--" and never reads the configuration, so a missing file is no error.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "--"}, {"--config", "nowhere.json", "version"}}) {
    auto r = runLvg(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersionOut);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Version, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Flag errors carry FlagSet's English messages behind the usage prefix; -h and --help=1 both
  // count as a help request, reported with status 2.
  for (const Case& c : std::vector<Case>{
           {{"version", "x"}, "lvg 参数错误: version 不接受参数\n"},
           {{"version", "--", "x"}, "lvg 参数错误: version 不接受参数\n"},
           {{"version", "-x"}, "lvg 参数错误: flag provided but not defined: -x\n"},
           {{"version", "-h"}, "lvg 参数错误: flag: help requested\n"},
           {{"version", "--help=1"}, "lvg 参数错误: flag: help requested\n"},
       }) {
    auto r = runLvg(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Version does not consult the cancellation, so it still prints its record with status 0.
TEST(Version, CancelledInvocationChangesNothing) {
  util::Cancel cancel;
  cancel.cancel();
  auto r = runLvg({"version"}, "", std::nullopt, &cancel);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionOut);
}

TEST(Fail, KindsAndStatuses) {
  using commands::ExitStatus;
  using util::apiError;
  using util::plainError;
  using util::usagef;
  util::Cancel ctx;
  util::StringReader in("");
  struct Case {
    util::Error err;
    ExitStatus status;
    std::string line;
  };
  // The same text gives status 1 as a plain error and 3 as an API error; a usage error takes the
  // "lvg 参数错误: " prefix instead of "lvg: ".
  for (const Case& c : std::vector<Case>{
           {usagef("version 不接受参数"), ExitStatus::kUsage, "lvg 参数错误: version 不接受参数\n"},
           {plainError("网关错误（HTTP 500）：x"), ExitStatus::kFailure,
            "lvg: 网关错误（HTTP 500）：x\n"},
           {apiError(500, "", "x"), ExitStatus::kGateway, "lvg: 网关错误（HTTP 500）：x\n"},
           {apiError(401, "bad_key", ""), ExitStatus::kGateway,
            "lvg: 网关错误（HTTP 401，bad_key）：认证失败：请检查配置中的用户 Key\n"},
       }) {
    util::StringWriter out, err;
    {
      commands::Cli cli(ctx, in, out, err);
      EXPECT_EQ(cli.fail(c.err), c.status);
    }
    EXPECT_EQ(err.str(), c.line);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ApiError, Texts) {
  struct Case {
    int status;
    std::string code, message, text;
  };
  // 401 and 403 share the key hint, and 500 and 502 to 504 share the retry hint; other statuses
  // such as 200 and 501 count as unexpected. A code follows the status after a full-width comma,
  // and a message replaces the default text.
  for (const Case& c : std::vector<Case>{
           {401, "c", "", "网关错误（HTTP 401，c）：认证失败：请检查配置中的用户 Key"},
           {403, "", "", "网关错误（HTTP 403）：认证失败：请检查配置中的用户 Key"},
           {404, "", "", "网关错误（HTTP 404）：接口或资源不存在"},
           {413, "", "", "网关错误（HTTP 413）：请求体过大"},
           {429, "", "", "网关错误（HTTP 429）：请求过于频繁，请稍后重试"},
           {500, "", "", "网关错误（HTTP 500）：网关暂时不可用，请稍后重试"},
           {502, "", "", "网关错误（HTTP 502）：网关暂时不可用，请稍后重试"},
           {503, "", "", "网关错误（HTTP 503）：网关暂时不可用，请稍后重试"},
           {504, "", "", "网关错误（HTTP 504）：网关暂时不可用，请稍后重试"},
           {501, "", "", "网关错误（HTTP 501）：网关返回了未预期的响应"},
           {200, "", "", "网关错误（HTTP 200）：网关返回了未预期的响应"},
           {402, "insufficient_credits", "积分不足",
            "网关错误（HTTP 402，insufficient_credits）：积分不足"},
       }) {
    EXPECT_EQ(util::apiError(c.status, c.code, c.message).text(), c.text);
  }
}

TEST(Run, ReadsNoInputItDoesNotNeed) {
  util::StringReader src("line\n");
  // Run's Cli wraps this reader in its own 4096-byte buffer, so version must leave the line in
  // neither.
  util::BufferedReader big(src, 8192);
  util::Cancel ctx;
  util::StringWriter out, err;
  // Commands that take no input leave it untouched for whoever reads it next.
  EXPECT_EQ(cli::Run(ctx, {"version"}, big, out, err), 0);
  std::string line, why;
  ASSERT_TRUE(big.readLine(line, why));
  EXPECT_EQ(line, "line\n");
}

}  // namespace
}  // namespace lvg::cli
