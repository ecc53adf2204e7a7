/*
 * Thin wrappers that each turn one gateway operation into a single Client::Request call with a
 * method, a path, an optional body and an optional idempotency key, plus the task wait built on
 * them. pollTask issues one GET and maps a final state to a WaitOutcome. waitForTask repeats
 * pollTask, pausing between polls, until it gets an outcome, the deadline passes or the invocation
 * is cancelled. waitDeadline turns a nanosecond timeout into that deadline.
 */
#include "commands/operations.h"

#include <algorithm>

#include "commands/queries.h"
#include "commands/tasks.h"
#include "util/escape.h"

namespace lvg::commands {
namespace {

// POSTs that carry no data still send a JSON object; it is passed to Request by address.
const std::string kEmptyBody = "{}";

// The ID is escaped as one path segment, so a slash or question mark in it cannot change the
// target.
std::string taskPath(std::string_view id) { return "/v1/tasks/" + util::escapePathSegment(id); }

}  // namespace

util::Result<std::string> fetchDocument(gateway::Client& client, const util::Cancel& ctx,
                                        std::string_view path) {
  // A null body and an empty idempotency key make this a plain GET.
  return client.Request(ctx, "GET", path, nullptr, "");
}

util::Result<std::string> fetchPage(gateway::Client& client, const util::Cancel& ctx,
                                    std::string_view path, int64_t limit, int64_t offset) {
  return client.Request(ctx, "GET", pageQuery(path, limit, offset), nullptr, "");
}

util::Result<std::string> markNotificationRead(gateway::Client& client, const util::Cancel& ctx,
                                               std::string_view id) {
  const std::string path = "/v1/notifications/" + util::escapePathSegment(id) + "/read";
  return client.Request(ctx, "POST", path, &kEmptyBody, "");
}

util::Result<std::string> requestQuote(gateway::Client& client, const util::Cancel& ctx,
                                       const QuoteRequest& req) {
  const std::string body = encodeJSON(req);
  return client.Request(ctx, "POST", "/v1/quotes", &body, "");
}

util::Result<std::string> submitQuote(gateway::Client& client, const util::Cancel& ctx,
                                      std::string_view quoteID, std::string_view idempotencyKey) {
  const std::string body = encodeJSON(SubmitRequest{std::string(quoteID)});
  // Only this call passes an idempotency key to Request.
  return client.Request(ctx, "POST", "/v1/tasks", &body, idempotencyKey);
}

util::Result<std::string> fetchTask(gateway::Client& client, const util::Cancel& ctx,
                                    std::string_view id) {
  return client.Request(ctx, "GET", taskPath(id), nullptr, "");
}

util::Result<std::string> cancelTask(gateway::Client& client, const util::Cancel& ctx,
                                     std::string_view id) {
  return client.Request(ctx, "POST", taskPath(id) + "/cancel", &kEmptyBody, "");
}

std::string_view outcomeName(WaitOutcome outcome) {
  switch (outcome) {
    case WaitOutcome::kSucceeded:
      return "succeeded";
    case WaitOutcome::kFailed:
      return "failed";
    case WaitOutcome::kCancelled:
      return "cancelled";
    case WaitOutcome::kNeedsReview:
      return "needs_review";
    case WaitOutcome::kUnknown:
      return "unknown";
    case WaitOutcome::kTimedOut:
      return "timed_out";
    case WaitOutcome::kInterrupted:
      return "interrupted";
  }
  // Reached only for a value that matches no enumerator, which is reported as interrupted.
  return "interrupted";
}

std::optional<std::chrono::steady_clock::time_point> waitDeadline(int64_t timeoutNanos) {
  using Clock = std::chrono::steady_clock;
  // A zero or negative timeout means no deadline.
  if (timeoutNanos <= 0) {
    return std::nullopt;
  }
  const Clock::time_point now = Clock::now();
  // A timeout beyond the clock's range is as good as none.
  if (std::chrono::nanoseconds(timeoutNanos) >= Clock::time_point::max() - now) {
    return std::nullopt;
  }
  return now + std::chrono::nanoseconds(timeoutNanos);
}

util::Result<TaskPoll> pollTask(gateway::Client& client, const util::Cancel& ctx,
                                std::string_view id, bool* requestFailed) {
  *requestFailed = false;
  auto doc = client.Request(ctx, "GET", taskPath(id), nullptr, "");
  // Only a failed Request sets *requestFailed; the format error below leaves it false, so callers
  // can tell the two apart.
  if (!doc) {
    *requestFailed = true;
    return doc.error();
  }
  auto state = decodeTaskState(*doc);
  // A state that fails to decode and an empty state give the same format error.
  if (!state || state->empty()) {
    return util::plainError("任务响应格式无效");
  }
  // Any state string not in this table leaves outcome empty, meaning the task is not final yet.
  static const std::pair<std::string_view, WaitOutcome> kFinal[] = {
      {"succeeded", WaitOutcome::kSucceeded},    {"failed", WaitOutcome::kFailed},
      {"cancelled", WaitOutcome::kCancelled},    {"needs_review", WaitOutcome::kNeedsReview},
      {"submit_unknown", WaitOutcome::kUnknown},
  };
  // The state is copied out before the document is moved in.
  TaskPoll poll{std::nullopt, *state, std::move(*doc)};
  for (const auto& [name, outcome] : kFinal) {
    if (*state == name) {
      poll.outcome = outcome;
    }
  }
  return poll;
}

util::Result<WaitEnd> waitForTask(gateway::Client& client, const util::Cancel& ctx,
                                  std::string_view id, const WaitOptions& options,
                                  bool* pollFailed) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    // A failed poll ends the wait with its error, and pollTask has already set *pollFailed.
    LVG_TRY_ASSIGN(TaskPoll poll, pollTask(client, ctx, id, pollFailed));
    if (poll.outcome) {
      return WaitEnd{*poll.outcome, std::move(poll.doc)};
    }
    Clock::duration pause = kPollInterval;
    if (options.deadline) {
      const Clock::time_point now = Clock::now();
      // The deadline is checked only after a poll, so a task that is final at the deadline still
      // reports its outcome, and a timeout keeps the last document.
      if (now >= *options.deadline) {
        return WaitEnd{WaitOutcome::kTimedOut, std::move(poll.doc)};
      }
      // The last pause is cut to end at the deadline. For example, if 300 ms remain and
      // kPollInterval is longer, the pause is 300 ms, one more poll runs, and then kTimedOut is
      // returned unless that poll is final.
      pause = std::min(pause, *options.deadline - now);
    }
    if (options.onPoll) {
      options.onPoll(poll.state);
    }
    // sleepFor returning false ends the wait as interrupted, keeping the last document.
    if (!ctx.sleepFor(pause)) {
      return WaitEnd{WaitOutcome::kInterrupted, std::move(poll.doc)};
    }
  }
}

}  // namespace lvg::commands
