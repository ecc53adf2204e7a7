// The gateway operations behind the commands, shared by both front ends: each takes checked
// arguments and a client, and returns the answer's document (or the outcome of a wait) or an
// error. The command line prints what they return; the MCP server returns it as a tool result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/quote.h"
#include "gateway/client.h"
#include "util/cancel.h"
#include "util/error.h"

namespace lvg::commands {

// GET of one document under the origin (me, models).
util::Result<std::string> fetchDocument(gateway::Client& client, const util::Cancel& ctx,
                                        std::string_view path);
// GET of one page of a list; -1 leaves "limit" or "offset" out.
util::Result<std::string> fetchPage(gateway::Client& client, const util::Cancel& ctx,
                                    std::string_view path, int64_t limit, int64_t offset);
util::Result<std::string> markNotificationRead(gateway::Client& client, const util::Cancel& ctx,
                                               std::string_view id);
util::Result<std::string> requestQuote(gateway::Client& client, const util::Cancel& ctx,
                                       const QuoteRequest& req);
util::Result<std::string> submitQuote(gateway::Client& client, const util::Cancel& ctx,
                                      std::string_view quoteID, std::string_view idempotencyKey);
util::Result<std::string> fetchTask(gateway::Client& client, const util::Cancel& ctx,
                                    std::string_view id);
util::Result<std::string> cancelTask(gateway::Client& client, const util::Cancel& ctx,
                                     std::string_view id);

// How a wait ended.
enum class WaitOutcome {
  kSucceeded,
  kFailed,
  kCancelled,
  kNeedsReview,
  kUnknown,  // the gateway does not know whether the submission went through
  kTimedOut,
  kInterrupted,  // the invocation was cancelled during a pause
};
// The outcome's name in results ("succeeded", "needs_review", "timed_out"...).
std::string_view outcomeName(WaitOutcome outcome);

struct WaitEnd {
  WaitOutcome outcome = WaitOutcome::kInterrupted;
  std::string doc;  // the last task document (empty when interrupted before the first answer)
};

// One poll of a task: its document and, when its state is final, the outcome (kSucceeded,
// kFailed, kCancelled, kNeedsReview or kUnknown).
struct TaskPoll {
  std::optional<WaitOutcome> outcome;
  std::string state;
  std::string doc;
};
// GET of the task once. A failed request returns its error with `*requestFailed` set; a
// document without a usable "state" returns "任务响应格式无效".
util::Result<TaskPoll> pollTask(gateway::Client& client, const util::Cancel& ctx,
                                std::string_view id, bool* requestFailed);

struct WaitOptions {
  // No limit when unset.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Called after every poll whose state is not final, before the pause.
  std::function<void(const std::string& state)> onPoll;
};

// Polls the task until its state is final, the deadline passes or the invocation is cancelled,
// pausing at most kPollInterval between polls. A failed poll returns the request's error with
// `*pollFailed` set; a document without a usable "state" returns "任务响应格式无效".
util::Result<WaitEnd> waitForTask(gateway::Client& client, const util::Cancel& ctx,
                                  std::string_view id, const WaitOptions& options,
                                  bool* pollFailed);

// The deadline of `wait` for a time limit in nanoseconds (0: none; beyond the clock: none).
std::optional<std::chrono::steady_clock::time_point> waitDeadline(int64_t timeoutNanos);

}  // namespace lvg::commands
