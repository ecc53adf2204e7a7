/*
 * Builds one invocation's stream stack and reports how it ends: fail turns an error into a stderr
 * line and an exit status, finish settles whether stdout was fully written, and cmdVersion prints
 * the fixed version record.
 */
#include "commands/cli.h"

#include <cerrno>

#include "commands/flags.h"
#include "commands/output.h"
#include "util/fs.h"

namespace lvg::commands {

// Members initialize in declaration order, which this list follows. Each writer wraps one built
// before it, with the redacting writers innermost and the progress-clearing ones on top.
Cli::Cli(const util::Cancel& ctx, util::Reader& in, util::Writer& out, util::Writer& err,
         gateway::Transport transport)
    : cancel_(ctx),
      stdin_(in),
      in_(in, kInputBuffer),
      redactedOut_(out),
      redactedErr_(err),
      frames_(redactedErr_),
      progress_(frames_, err.fd()),
      stdout_(redactedOut_, progress_),
      stderr_(redactedErr_, progress_),
      transport_(std::move(transport)) {}

void Cli::protectSecret(std::string_view secret) {
  secret_ = secret;
  // Every JSON spelling of the key is masked on both streams; secret_ also lets print mask strings
  // that decode to it.
  for (const std::string& spelling : util::jsonSpellings(secret)) {
    redactedOut_.addSecret(spelling);
    redactedErr_.addSecret(spelling);
  }
}

void Cli::print(std::string_view json) { printJSON(stdout_, json, secret_); }

std::string failureLine(const Error& err) {
  return (err.kind == ErrorKind::kUsage ? "lvg 参数错误: " : "lvg: ") + err.text();
}

ExitStatus Cli::fail(const Error& err) {
  stderr_.write(failureLine(err) + "\n");
  switch (err.kind) {
    case ErrorKind::kUsage:
      return ExitStatus::kUsage;
    case ErrorKind::kApi:
      return ExitStatus::kGateway;
    case ErrorKind::kPlain:
      return ExitStatus::kFailure;
  }
  // Reached only for a kind outside the three cases.
  return ExitStatus::kFailure;
}

ExitStatus Cli::finish(ExitStatus status) {
  // Held-back bytes are flushed before the error is read, so the check covers the whole result.
  redactedOut_.flush();
  const int err = stdout_.writeError();
  if (err == 0) {
    return status;
  }
  // A reader that went away asked for nothing more; only the status tells the caller.
  if (err != EPIPE) {
    std::string line = "lvg: 无法写出结果: " + util::sysReason(err);
    // Names a published download, so a lost receipt still leaves the file findable.
    if (!savedArtifact_.empty()) {
      line += "（作品已保存到 " + savedArtifact_ + "）";
    }
    stderr_.write(line + "\n");
  }
  return ExitStatus::kFailure;
}

Outcome Cli::cmdVersion(const Args& args) {
  FlagSet fs = newFlagSet("version");
  if (auto err = fs.parse(args)) {
    return usagef(*err);
  }
  if (!fs.args().empty()) {
    return usagef("version 不接受参数");
  }
  VersionInfo info{"0.1.0", "v0.1.0", "demo", "disabled",
                   "当前为演示集成：仅连接本网关的模拟任务，不访问真实绘澄账号或生成通道"};
  print(marshalJSON(info));
  return ExitStatus::kSuccess;
}

}  // namespace lvg::commands
