/*
 * Implements decoding of a task document's state and the `status`, `cancel` and `wait` commands.
 * Each command checks its arguments first, then builds one gateway client with `loadClient`. It
 * hands the client and the shared `cancel_` token to a task operation and prints the returned
 * document. `wait` also runs the `progress_` display while it polls. It turns each way a wait can
 * end into a note on `stderr_` and its own exit status.
 */
#include "commands/tasks.h"

#include <algorithm>
#include <limits>

#include "commands/cli.h"
#include "commands/flags.h"
#include "commands/operations.h"
#include "commands/output.h"
#include "gateway/client.h"
#include "util/escape.h"
#include "util/json_record.h"
#include "util/scope_guard.h"
#include "util/unicode.h"

namespace lvg::commands {

// The tests show that the key matches in any letter case, that the last match wins, and that a
// null or missing state leaves `state` empty.
std::optional<std::string> decodeTaskState(std::string_view doc) {
  std::string state;
  if (!util::json::Fields().text("state", &state).decode(doc)) {
    return std::nullopt;
  }
  return state;
}

}  // namespace lvg::commands

namespace lvg::commands {

// The ID is passed as given and escaped by the request layer, so "--help" or "a/b?c" is fetched as
// an ID.
Outcome Cli::cmdStatus(const Args& args) {
  // No options: "--help" or "-h" is a task ID like any other.
  if (args.size() != 1 || util::isBlank(args[0])) {
    return usagef("用法：lvg status <任务ID>");
  }
  LVG_TRY_ASSIGN(auto client, loadClient());
  LVG_TRY_ASSIGN(auto data, fetchTask(client, cancel_, args[0]));
  print(data);
  return ExitStatus::kSuccess;
}

Outcome Cli::cmdCancel(const Args& args) {
  if (args.size() != 1 || util::isBlank(args[0])) {
    return usagef("用法：lvg cancel <任务ID>");
  }
  LVG_TRY_ASSIGN(auto client, loadClient());
  LVG_TRY_ASSIGN(auto data, cancelTask(client, cancel_, args[0]));
  print(data);
  return ExitStatus::kSuccess;
}

Outcome Cli::cmdWait(const Args& args) {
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
  // Zero or negative timeouts set no deadline. The callback reports each polled state to the
  // progress display; it holds `id` by reference, which lives until the function returns.
  WaitOptions options{waitDeadline(*timeout),
                      [this, &id](const std::string& state) { progress_.waiting(id, state); }};

  progress_.start();
  // Stops the display on every return from here on, the error returns included.
  util::ScopeGuard stopProgress([this] { progress_.stop(); });
  bool pollFailed = false;
  auto end = waitForTask(client, cancel_, id, options, &pollFailed);
  if (!end) {
    // Errors that are not poll failures, such as a malformed task document, are returned as they
    // are and get no note.
    if (!pollFailed) {
      return end.error();
    }
    // `fail` reports the error and picks the exit status (3 for a gateway error, 1 otherwise), so
    // the resume note comes after the error message.
    ExitStatus status = fail(end.error());
    stderr_.write("lvg: 等待已中止。请稍后用 lvg status " + id +
                  " 继续查询，保留原任务，不要重新提交。\n");
    return status;
  }
  switch (end->outcome) {
    case WaitOutcome::kFailed:
    case WaitOutcome::kCancelled:
      print(end->doc);
      return ExitStatus::kTaskFailed;
    case WaitOutcome::kSucceeded:
      print(end->doc);
      stderr_.write("lvg: 任务已成功；交付确认仍需 lvg download 校验。\n");
      return ExitStatus::kSuccess;
    // For these two outcomes the note goes out before the document; for success and timeout it
    // comes after.
    case WaitOutcome::kNeedsReview:
    case WaitOutcome::kUnknown: {
      const std::string state =
          end->outcome == WaitOutcome::kUnknown ? "submit_unknown" : "needs_review";
      stderr_.write("lvg: 任务 " + id + " 状态为 " + state +
                    "：提交结果未知或需人工核实，请联系网关管理员处理；客户端不会自动重试生成。\n");
      print(end->doc);
      return ExitStatus::kTaskUnsettled;
    }
    case WaitOutcome::kTimedOut: {
      print(end->doc);
      std::string note = "lvg: 等待超时：任务 " + id;
      note += " 尚未结束。请稍后用 lvg status " + id;
      note += " 继续查询；保留原任务，不要重新提交。\n";
      stderr_.write(note);
      return ExitStatus::kWaitTimedOut;
    }
    case WaitOutcome::kInterrupted:
      // Only the interrupted outcome leaves the switch, so the code after it handles cancellation.
      break;
  }
  stderr_.write("lvg: 等待被中断。请稍后用 lvg status " + id + " 继续查询，不要重新提交。\n");
  return ExitStatus::kFailure;
}

}  // namespace lvg::commands
