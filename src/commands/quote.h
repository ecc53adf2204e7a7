// Quote and submit: the prompt file, the request bodies and the idempotency key.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"
#include "util/error.h"

namespace lvg::commands {

constexpr size_t kMaxPromptFileBytes = 65536;
constexpr size_t kMaxPromptChars = 4000;

// The body of POST /v1/quotes. Resolution, duration and the asset IDs are sent only when set.
struct QuoteRequest {
  std::string Model;
  std::string Prompt;
  std::string Resolution;
  int64_t Duration = 0;
  std::vector<std::string> AssetIDs;
};

// The body of POST /v1/tasks.
struct SubmitRequest {
  std::string QuoteID;
};

// Compact JSON, members in declared order.
std::string encodeJSON(const QuoteRequest& q);
std::string encodeJSON(const SubmitRequest& s);

// How long the prompt file may keep the command waiting when its reads block (a FIFO or a pipe
// whose writer is slow): the bound of one gateway request.
constexpr std::chrono::seconds kPromptReadDeadline{60};

// Reads at most 64 KiB of UTF-8 text and returns it trimmed; 1..4000 characters must remain.
// A file whose reads would block is waited for until `deadline` ("读取提示词文件失败" then) or
// the cancellation ("请求已取消").
util::Result<std::string> readPromptFile(const std::string& path, const util::Cancel& ctx,
                                         std::chrono::nanoseconds deadline = kPromptReadDeadline);

// The prompt trimmed, once 1..4000 characters remain; the length error otherwise. `text` is
// valid UTF-8.
util::Result<std::string> checkPromptText(std::string_view text);

// 8..128 bytes, each a visible ASCII character; usage errors otherwise.
util::Status validateIdempotencyKey(std::string_view key);

}  // namespace lvg::commands
