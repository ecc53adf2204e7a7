/*
 * Builds and checks the quote and submit requests. encodeJSON writes their bodies, readPromptFile
 * reads and checks a prompt file within a deadline, and validateIdempotencyKey checks a submit
 * key. cmdQuote reads the prompt before loading the configuration and then posts a quote;
 * cmdSubmit posts a quote ID with the key.
 */
#include "commands/quote.h"

#include <algorithm>
#include <cerrno>

#include "commands/cli.h"
#include "commands/flags.h"
#include "commands/operations.h"
#include "commands/output.h"
#include "gateway/client.h"
#include "platform/files.h"
#include "util/fd.h"
#include "util/input_wait.h"
#include "util/json_record.h"
#include "util/unicode.h"

namespace lvg::commands {

std::string encodeJSON(const QuoteRequest& q) {
  util::json::ObjectWriter w;
  w.text("model", q.Model).text("prompt", q.Prompt);
  // Optional members are left out at their zero values, so an empty resolution, a zero duration or
  // no assets add nothing to the body.
  if (!q.Resolution.empty()) {
    w.text("resolution", q.Resolution);
  }
  if (q.Duration != 0) {
    w.integer("duration", q.Duration);
  }
  if (!q.AssetIDs.empty()) {
    w.texts("asset_ids", q.AssetIDs);
  }
  return w.finish();
}

std::string encodeJSON(const SubmitRequest& s) {
  return util::json::ObjectWriter().text("quote_id", s.QuoteID).finish();
}

util::Result<std::string> readPromptFile(const std::string& path, const util::Cancel& ctx,
                                         std::chrono::nanoseconds deadline) {
  // One absolute end time covers every wait in the loop, so repeated waits cannot stretch the
  // total past the deadline.
  const auto end = std::chrono::steady_clock::now() + deadline;
  util::Fd closer(util::openInput(path, true));
  if (!closer) {
    return util::plainError("无法读取提示词文件 " + path);
  }
  const platform::NativeHandle fd = closer.get();
  // A FIFO reads as empty until its first writer has come: that is waited for before any read.
  platform::FileInfo st;
  util::InputWait input(fd,
                        platform::statOpen(fd, st) == 0 && st.kind == platform::FileKind::kFifo);
  // One byte past the limit tells an oversized file apart without reading it all.
  std::string content(kMaxPromptFileBytes + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    // When input is not ready, the wait's outcomes map to carrying on, a cancellation error or a
    // read failure.
    if (!input.ready()) {
      switch (input.wait(ctx, end)) {
        case util::InputWait::Outcome::kReady:
          break;
        case util::InputWait::Outcome::kCancelled:
          return util::plainError("请求已取消");
        case util::InputWait::Outcome::kTimedOut:
          return util::plainError("读取提示词文件失败");
      }
    }
    ptrdiff_t n = platform::readSome(fd, content.data() + got, content.size() - got);
    // errno is captured right after the read, before afterRead runs.
    const int err = errno;
    input.afterRead(n, err);
    if (n < 0) {
      // Interrupted and would-block reads are retried, going back through the readiness wait.
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
        continue;
      }
      return util::plainError("读取提示词文件失败");
    }
    // End of file stops the loop with whatever was read.
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  // got is at most kMaxPromptFileBytes + 1, so being over means the file held more than the limit.
  if (content.size() > kMaxPromptFileBytes) {
    return util::plainError("提示词文件超过 64KiB 限制");
  }
  // Bytes that are not valid UTF-8 are rejected before the length is counted in characters.
  if (!util::validUtf8(content)) {
    return util::plainError("提示词文件必须是 UTF-8 编码");
  }
  return checkPromptText(content);
}

util::Result<std::string> checkPromptText(std::string_view text) {
  // Length is counted in code points after trimming, so "  ab " counts 2 and surrounding
  // whitespace is neither counted nor sent.
  std::string_view prompt = util::trim(text);
  size_t chars = util::countRunes(prompt);
  if (chars == 0 || chars > kMaxPromptChars) {
    return util::plainError("提示词长度须为 1.." + std::to_string(kMaxPromptChars) +
                            " 个字符（去除首尾空白后当前为 " + std::to_string(chars) + " 个）");
  }
  return std::string(prompt);
}

util::Status validateIdempotencyKey(std::string_view key) {
  // Length is measured in bytes; since only printable ASCII passes the loop below, bytes equal
  // characters.
  if (key.size() < 8 || key.size() > 128) {
    return util::usagef("幂等标识长度必须为 8..128 个字符（当前 " + std::to_string(key.size()) +
                        " 个）");
  }
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    // 0x21..0x7E is printable ASCII without the space, so spaces, control bytes and any non-ASCII
    // byte are rejected.
    if (b < 0x21 || b > 0x7E) {
      return util::usagef("幂等标识只能包含可见 ASCII 字符");
    }
  }
  return {};
}

}  // namespace lvg::commands

namespace lvg::commands {

Outcome Cli::cmdQuote(const Args& args) {
  FlagSet fs = newFlagSet("quote");
  std::string* model = fs.defineString("model", "");
  std::string* promptFile = fs.defineString("prompt-file", "");
  std::string* resolution = fs.defineString("resolution", "");
  int64_t* duration = fs.defineInt("duration", 0);
  RepeatedFlag assets;
  fs.defineValue("asset", &assets);
  if (auto err = fs.parse(args)) {
    return usagef(*err);
  }
  if (!fs.args().empty()) {
    return usagef("quote 不接受位置参数；提示词只能通过 --prompt-file 提供");
  }
  if (util::isBlank(*model)) {
    return usagef("--model 为必填参数");
  }
  if (util::isBlank(*promptFile)) {
    return usagef("--prompt-file 为必填参数");
  }
  // Zero is allowed, and encodeJSON then leaves duration out of the body.
  if (*duration < 0) {
    return usagef("--duration 必须是非负整数");
  }
  // The prompt file is read before the configuration is loaded, so prompt errors show even without
  // a configuration.
  LVG_TRY_ASSIGN(auto prompt, commands::readPromptFile(*promptFile, cancel_));
  commands::QuoteRequest req{*model, std::move(prompt), *resolution, *duration, assets.values()};

  LVG_TRY_ASSIGN(auto client, loadClient());
  LVG_TRY_ASSIGN(auto data, requestQuote(client, cancel_, req));
  print(data);
  return ExitStatus::kSuccess;
}

Outcome Cli::cmdSubmit(const Args& args) {
  FlagSet fs = newFlagSet("submit");
  std::string* quote = fs.defineString("quote", "");
  std::string* idempotency = fs.defineString("idempotency", "");
  if (auto err = fs.parse(args)) {
    return usagef(*err);
  }
  if (!fs.args().empty()) {
    return usagef("submit 不接受位置参数");
  }
  if (util::isBlank(*quote)) {
    return usagef("--quote 为必填参数");
  }
  // The key is checked even when --idempotency was not given, so its empty default fails the
  // length check.
  if (auto ok = commands::validateIdempotencyKey(*idempotency); !ok) {
    return ok.error();
  }
  // The configuration is loaded only after every argument check has passed.
  LVG_TRY_ASSIGN(auto client, loadClient());
  LVG_TRY_ASSIGN(auto data, submitQuote(client, cancel_, *quote, *idempotency));
  print(data);
  return ExitStatus::kSuccess;
}

}  // namespace lvg::commands
