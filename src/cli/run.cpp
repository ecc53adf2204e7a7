/*
 * Runs one command line: splitGlobalArgs pulls out --config, Run hands its path to a
 * commands::Cli, and dispatch matches the first remaining word against the help words, then the
 * command table. A handler's status passes through, its error goes to Cli::fail, and a dispatched
 * line always ends in Cli::finish.
 */
#include "cli/run.h"

#include "commands/cli.h"
#include "util/unicode.h"

namespace lvg::cli {
namespace {

// The tests pin its byte size and its 30 lines, so an edit here must update them.
constexpr std::string_view kHelp =
    R"HELP(lvg — 绘澄网关用户客户端 v0.1.0（演示模式，未接入真实绘澄）

用法：lvg [全局参数] <命令> [参数]
全局参数：--config FILE  指定配置文件（默认 <用户配置目录>/lumivora-gateway/client.json）

命令：
  setup [--url URL]               配置服务地址与用户 Key（Key 隐藏输入，不会回显）
  me                              查询账户、额度与服务状态
  models                          查询可用模型与定价
  quote --model ID --prompt-file FILE [--resolution 2k] [--duration 5] [--asset ID]
                                  获取报价（不会自动提交；--asset 可重复或逗号分隔）
  submit --quote ID --idempotency ID
                                  提交生成任务；幂等键由调用方保持稳定
  status TASK_ID                  查询任务
  wait TASK_ID [--timeout 10m]    轮询等待任务终态；超时后用 status 继续，勿重新提交
  cancel TASK_ID                  取消排队中的任务
  ledger [--limit N] [--offset N] 查询积分账本
  notifications [--limit N] [--offset N]
                                  查询通知
  notifications read ID           标记通知已读
  files [--limit N] [--offset N]  查询保留期内的作品
  upload FILE                     上传参考素材（≤10MiB PNG/JPEG），返回素材 ID
  download ARTIFACT_ID --output FILE
                                  下载作品；校验大小与 SHA256 后原子写入（不覆盖
                                  既有文件），成功输出回执 {id,size,sha256,path}
  install-skill --directory NEW_DIR
                                  将内置 SKILL.md 安装到自选新目录（不扫描、不修
                                  改任何 Agent 配置或既有 Skill）
  version                         版本与集成状态
  help                            本帮助
)HELP";

using commands::Cli;
using commands::ExitStatus;
using commands::Outcome;
using Handler = Outcome (*)(Cli&, const Args&);

// Captureless lambdas convert to plain function pointers, which keeps the table constexpr.
struct Command {
  std::string_view word;
  Handler handler;
};

// clang-format off
constexpr Command kCommands[] = {
    {"version", [](Cli& c, const Args& a) { return c.cmdVersion(a); }},
    {"setup", [](Cli& c, const Args& a) { return c.cmdSetup(a); }},
    {"install-skill", [](Cli& c, const Args& a) { return c.cmdInstallSkill(a); }},
    {"upload", [](Cli& c, const Args& a) { return c.cmdUpload(a); }},
    {"download", [](Cli& c, const Args& a) { return c.cmdDownload(a); }},
    {"me", [](Cli& c, const Args& a) { return c.cmdSimpleGet(a, "/v1/me"); }},
    {"models", [](Cli& c, const Args& a) { return c.cmdSimpleGet(a, "/v1/models"); }},
    {"ledger", [](Cli& c, const Args& a) { return c.cmdList(a, "/v1/ledger"); }},
    {"files", [](Cli& c, const Args& a) { return c.cmdList(a, "/v1/files"); }},
    {"notifications", [](Cli& c, const Args& a) { return c.cmdNotifications(a); }},
    {"quote", [](Cli& c, const Args& a) { return c.cmdQuote(a); }},
    {"submit", [](Cli& c, const Args& a) { return c.cmdSubmit(a); }},
    {"status", [](Cli& c, const Args& a) { return c.cmdStatus(a); }},
    {"wait", [](Cli& c, const Args& a) { return c.cmdWait(a); }},
    {"cancel", [](Cli& c, const Args& a) { return c.cmdCancel(a); }},
};
// clang-format on

ExitStatus dispatch(Cli& cli, const Args& args) {
  const std::string& word = args.front();
  Args rest(args.begin() + 1, args.end());
  // Help words are checked first and the rest is ignored: "help me --bogus" prints help with
  // status 0.
  if (word == "-h" || word == "help" || word == "--help") {
    writeHelp(cli.out());
    return ExitStatus::kSuccess;
  }
  // Exact, case-sensitive match: "Me" or "-help" reach the unknown-command line.
  for (const Command& c : kCommands) {
    if (c.word == word) {
      Outcome outcome = c.handler(cli, rest);
      return outcome ? *outcome : cli.fail(outcome.error());
    }
  }
  // quote escapes control and invalid bytes, e.g. a tab and byte 0x01 appear as \t and \x01.
  cli.err().write("lvg: 未知命令 " + util::quote(word) + "，运行 lvg help 查看用法\n");
  return ExitStatus::kUsage;
}

}  // namespace

std::string_view helpText() { return kHelp; }

void writeHelp(util::Writer& out) { out.write(kHelp); }

// Scans every argument, even after "--" or a command word; each --config overwrites the previous
// one, and an empty value means the default.
util::Result<GlobalArgs> splitGlobalArgs(const Args& args) {
  GlobalArgs g;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--config") {
      if (i + 1 >= args.size()) {
        return util::plainError("--config 需要一个文件路径参数");
      }
      // The next argument is the path whatever it looks like: "--config --config=b" yields
      // "--config=b".
      g.configFile = args[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=".
      g.configFile = a.substr(9);
    } else {
      g.rest.push_back(a);
    }
  }
  // Blank paths are rejected, not trimmed; " a.json " is kept as it is.
  if (!g.configFile.empty() && util::isBlank(g.configFile)) {
    return util::plainError("配置文件路径不能为空");
  }
  return g;
}

// A bad --config is reported here with status 2, without fail() or finish().
int Run(const util::Cancel& ctx, const Args& args, util::Reader& in, util::Writer& out,
        util::Writer& err, const gateway::Transport& transport) {
  Cli cli(ctx, in, out, err, transport);
  auto global = splitGlobalArgs(args);
  if (!global) {
    cli.err().write("lvg: " + global.error().text() + "\n");
    return static_cast<int>(ExitStatus::kUsage);
  }
  cli.setConfigFile(global->configFile);
  // With no command word, help goes to stderr with status 2.
  if (global->rest.empty()) {
    writeHelp(cli.err());
    return static_cast<int>(ExitStatus::kUsage);
  }
  return static_cast<int>(cli.finish(dispatch(cli, global->rest)));
}

}  // namespace lvg::cli
