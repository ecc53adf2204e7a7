#include "commands/tasks.h"

#include <algorithm>
#include <limits>

#include "commands/cli.h"
#include "commands/flags.h"
#include "commands/output.h"
#include "gateway/client.h"
#include "util/escape.h"
#include "util/json_record.h"
#include "util/scope_guard.h"
#include "util/unicode.h"

namespace lvg::commands {

std::optional<std::string> decodeTaskState(std::string_view doc) {
  std::string state;
  if (!util::json::Fields().text("state", &state).decode(doc)) {
    return std::nullopt;
  }
  return state;
}

}  // namespace lvg::commands

namespace lvg::commands {
namespace {

std::string taskPath(std::string_view id) { return "/v1/tasks/" + util::escapePathSegment(id); }

}  // namespace

Outcome Cli::cmdStatus(const Args& args) {
  // No options: "--help" or "-h" is a task ID like any other.
  if (args.size() != 1 || util::isBlank(args[0])) {
    return usagef("用法：lvg status <任务ID>");
  }
  LVG_TRY_ASSIGN(auto client, loadClient());
  LVG_TRY_ASSIGN(auto data, client.Request(cancel_, "GET", taskPath(args[0]), nullptr, ""));
  print(data);
  return ExitStatus::kSuccess;
}

Outcome Cli::cmdCancel(const Args& args) {
  if (args.size() != 1 || util::isBlank(args[0])) {
    return usagef("用法：lvg cancel <任务ID>");
  }
  LVG_TRY_ASSIGN(auto client, loadClient());
  const std::string body = "{}";
  LVG_TRY_ASSIGN(auto data,
                 client.Request(cancel_, "POST", taskPath(args[0]) + "/cancel", &body, ""));
  print(data);
  return ExitStatus::kSuccess;
}

Outcome Cli::cmdWait(const Args& args) {
  using Clock = std::chrono::steady_clock;

  FlagSet fs = newFlagSet("wait");
  int64_t* timeout = fs.defineDuration("timeout", 0);
  auto [flagArgs, positional] = splitCommandArgs(fs, args);
  if (auto err = fs.parse(flagArgs)) {
    return usagef(*err);
  }
  if (positional.size() != 1 || util::isBlank(positional[0])) {
    return usagef("用法：lvg wait <任务ID> [--timeout 10m]");
  }
  const std::string& id = positional[0];

  // One client for every poll, so that they all travel over one connection.
  LVG_TRY_ASSIGN(auto client, loadClient());
  const std::string path = taskPath(id);

  std::optional<Clock::time_point> deadline;
  if (*timeout > 0) {
    const Clock::time_point now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    // A timeout beyond the clock's range is as good as none.
    if (std::chrono::nanoseconds(*timeout) < room) {
      deadline = now + std::chrono::nanoseconds(*timeout);
    }
  }

  progress_.start();
  util::ScopeGuard stopProgress([this] { progress_.stop(); });
  for (;;) {
    auto doc = client.Request(cancel_, "GET", path, nullptr, "");
    if (!doc) {
      ExitStatus status = fail(doc.error());
      stderr_.write("lvg: 等待已中止。请稍后用 lvg status " + id +
                    " 继续查询，保留原任务，不要重新提交。\n");
      return status;
    }
    auto state = decodeTaskState(*doc);
    if (!state || state->empty()) {
      return plainError("任务响应格式无效");
    }
    if (*state == "failed" || *state == "cancelled") {
      print(*doc);
      return ExitStatus::kTaskFailed;
    }
    if (*state == "succeeded") {
      print(*doc);
      stderr_.write("lvg: 任务已成功；交付确认仍需 lvg download 校验。\n");
      return ExitStatus::kSuccess;
    }
    if (*state == "needs_review" || *state == "submit_unknown") {
      stderr_.write("lvg: 任务 " + id + " 状态为 " + *state +
                    "：提交结果未知或需人工核实，请联系网关管理员处理；客户端不会自动重试生成。\n");
      print(*doc);
      return ExitStatus::kTaskUnsettled;
    }

    Clock::duration pause = commands::kPollInterval;
    if (deadline) {
      const Clock::time_point now = Clock::now();
      if (now >= *deadline) {
        print(*doc);
        std::string note = "lvg: 等待超时：任务 " + id;
        note += " 尚未结束。请稍后用 lvg status " + id;
        note += " 继续查询；保留原任务，不要重新提交。\n";
        stderr_.write(note);
        return ExitStatus::kWaitTimedOut;
      }
      pause = std::min(pause, *deadline - now);
    }
    progress_.waiting(id, *state);
    if (!cancel_.sleepFor(pause)) {
      stderr_.write("lvg: 等待被中断。请稍后用 lvg status " + id + " 继续查询，不要重新提交。\n");
      return ExitStatus::kFailure;
    }
  }
}

}  // namespace lvg::commands
