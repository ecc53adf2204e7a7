/*
 * Exposes the gateway's operations as MCP tools, each a handler that checks its arguments with the
 * command line's own messages, leases a gateway client from a shared pool, runs one command-layer
 * operation and turns the returned JSON document into a tool result with the key masked. The pool
 * reloads the configuration on every lease and uses a generation counter so that clients made for
 * an older URL or key are never reused. The wait tool is a chain of single polls: each step
 * returns either an outcome or a resume closure with a time to run it, sharing one immutable plan.
 * Upload and download first resolve their paths against the host's allowed roots and report byte
 * progress through a throttled observer.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "commands/cli.h"
#include "commands/flags.h"
#include "commands/operations.h"
#include "commands/output.h"
#include "commands/quote.h"
#include "commands/tasks.h"
#include "config/config.h"
#include "mcp/message.h"
#include "mcp/roots.h"
#include "mcp/schemas.h"
#include "platform/files.h"
#include "transfer/download.h"
#include "transfer/upload.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/unicode.h"

namespace lvg::mcp {
namespace {

namespace json = util::json;
using util::Error;
using util::Result;

using Clock = std::chrono::steady_clock;

// A wait without a time limit of its own ends as timed_out after this, before the hosts' own
// request time-outs (60 s in the official SDK) cancel it.
constexpr std::chrono::seconds kDefaultWait{50};
// The most a page asks for: the gateway returns no more.
constexpr int64_t kMaxPageLimit = 100;
// The shortest time between two byte progress notifications of a transfer.
constexpr std::chrono::milliseconds kTransferProgressGap{250};

// Said with every configuration problem: only the person may write the key.
constexpr char kSetupHint[] =
    "\nlvg: 请让用户本人在终端运行 lvg setup 写入网关地址与 Key（Key 只由用户本人输入，"
    "不要代为索取、查看或填写）。";

ToolResult failure(const Error& err, std::string_view secret) {
  std::string text = commands::failureLine(err);
  // The key never leaves in a message, whatever a gateway put into one.
  for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;) {
    text.replace(at, secret.size(), "***");
  }
  return {true, {}, text};
}

// A configuration or client-creation failure has no key to mask yet, so the text goes unmasked,
// gains the setup hint and is also logged at error level.
ToolResult configFailure(CallContext& call, const Error& err) {
  ToolResult r = failure(err, {});
  r.text += kSetupHint;
  call.log("error", r.text);
  return r;
}

// The result for a document: the text the command line would print (without its line feed)
// and the same document, compact, as the structured content.
ToolResult document(std::string_view doc, std::string_view secret) {
  // Wraps the document so the structured content is always an object: text that is not JSON
  // becomes {"result":"<text>"}, a JSON array such as [1,2] becomes {"result":[1,2]}, and an
  // object is kept as it is.
  std::string wrapped;
  auto value = json::parseExact(doc);
  if (!value) {
    wrapped = R"({"result":)";
    json::appendString(wrapped, doc);
    wrapped += "}";
  } else if (value->type != json::Type::kObject) {
    wrapped = R"({"result":)" + std::string(value->raw) + "}";
  } else {
    wrapped = std::string(value->raw);
  }
  util::StringWriter pretty;
  json::writeIndented(pretty, wrapped, secret);
  std::string text = pretty.str();
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  // The compact form is taken from the indented text after the trailing line feed is stripped, so
  // both fields come from the same written document.
  return {false, json::compact(text), text};
}

}  // namespace

// The gateway clients of the session: each keeps its connection between calls. The
// configuration is read for every call, so that a key changed by `lvg setup` takes effect at
// once; clients made for an older configuration are dropped.
struct GatewayTools::Pool {
  explicit Pool(ToolOptions o) : options(std::move(o)) {}

  // Returns its client to the pool when destroyed; a moved-from lease holds a null client and
  // gives nothing back. It refers to the pool, so it must not outlive it.
  struct Lease {
    Lease(Pool& p, std::unique_ptr<gateway::Client> c, std::string s, uint64_t g)
        : pool(p), client(std::move(c)), secret(std::move(s)), generation(g) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (client) {
        pool.giveBack(std::move(client), generation);
      }
    }
    Pool& pool;
    std::unique_ptr<gateway::Client> client;
    // The key of the configuration the client was made with, used to mask that key in any message
    // the call produces.
    std::string secret;
    uint64_t generation;
  };

  // The configuration file is loaded before the mutex is taken, so file reading never blocks other
  // calls. Under the lock, a changed URL or key replaces the current configuration, drops every
  // idle client and bumps the generation: with generation 3 and a new key, the pool moves to 4,
  // and a lease from generation 3 given back later is discarded. An idle client is reused
  // last-in-first-out; otherwise the lock is released before a new client is built, so building
  // one does not hold up other calls.
  Result<Lease> acquire() {
    Result<std::string> path =
        options.configFile.empty() ? config::DefaultConfigPath() : options.configFile;
    if (!path) {
      return path.error();
    }
    LVG_TRY_ASSIGN(config::Config cfg, config::LoadConfig(*path));
    std::unique_lock<std::mutex> lock(mu);
    if (cfg.URL != current.URL || cfg.Key != current.Key) {
      current = cfg;
      idle.clear();
      ++generation;
    }
    const uint64_t g = generation;
    if (!idle.empty()) {
      auto client = std::move(idle.back());
      idle.pop_back();
      return Lease(*this, std::move(client), cfg.Key, g);
    }
    lock.unlock();
    LVG_TRY_ASSIGN(gateway::Client client, gateway::New(cfg.URL, cfg.Key, &options.transport));
    return Lease(*this, std::make_unique<gateway::Client>(std::move(client)), cfg.Key, g);
  }

  // Keeps a returned client only if it belongs to the current generation and fewer than
  // kMaxConcurrentCalls are idle; any other client is destroyed when this returns.
  void giveBack(std::unique_ptr<gateway::Client> client, uint64_t g) {
    std::lock_guard<std::mutex> lock(mu);
    if (g == generation && idle.size() < kMaxConcurrentCalls) {
      idle.push_back(std::move(client));
    }
  }

  // Roots the host reports take precedence; when the host gives none, the configured directories
  // are used, and with none configured, the working directory.
  Result<AllowedRoots> allowedRoots(CallContext& call) const {
    LVG_TRY_ASSIGN(auto uris, call.roots());
    if (uris) {
      return AllowedRoots::fromUris(*uris);
    }
    return AllowedRoots::fromDirectories(options.roots.empty() ? std::vector<std::string>{"."}
                                                               : options.roots);
  }

  ToolOptions options;
  // Guards current, generation and idle.
  std::mutex mu;
  config::Config current;
  uint64_t generation = 0;
  std::vector<std::unique_ptr<gateway::Client>> idle;
};

// The same quote ID always yields the same key, so retries of one quote without an explicit key
// send one key. The result is the prefix plus the first 40 of the 64 hex digits of the SHA-256
// digest, 54 characters in all.
Result<std::string> derivedIdempotencyKey(std::string_view quoteID) {
  LVG_TRY_ASSIGN(util::Sha256 digest, util::Sha256::start());
  if (!digest.update(quoteID.data(), quoteID.size())) {
    return util::plainError("无法生成幂等标识");
  }
  std::string hex = digest.finishHex();
  if (hex.size() != 64) {
    return util::plainError("无法生成幂等标识");
  }
  return "lvg-mcp-quote-" + hex.substr(0, 40);
}

namespace {

using Pool = GatewayTools::Pool;
// A handler with the leased client: the operation's document, or its error.
using GatewayCall =
    std::function<Result<std::string>(gateway::Client&, const util::Cancel&, const Arguments&)>;

// The handler captures the pool by reference, so the pool must outlive every tool built from it.
// The lease lives until the handler returns, and only then goes back to the pool.
std::function<ToolResult(CallContext&, const Arguments&)> onGateway(Pool& pool, GatewayCall op) {
  return [&pool, op = std::move(op)](CallContext& call, const Arguments& args) {
    auto lease = pool.acquire();
    if (!lease) {
      return configFailure(call, lease.error());
    }
    auto doc = op(*lease->client, call.cancel(), args);
    if (!doc) {
      return failure(doc.error(), lease->secret);
    }
    return document(*doc, lease->secret);
  };
}

// Value checks with the command line's own messages, before any request.
std::optional<Error> checkPage(const Arguments& args) {
  // Negative values are refused before the upper bound is checked, so -5 gets the non-negative
  // message rather than the limit one.
  if ((args.has("limit") && args.integer("limit") < 0) ||
      (args.has("offset") && args.integer("offset") < 0)) {
    return util::usagef("--limit 与 --offset 必须是非负整数");
  }
  if (args.integer("limit") > kMaxPageLimit) {
    return util::usagef("limit 最大为 " + std::to_string(kMaxPageLimit) +
                        "（网关每页最多返回 100 条；更多条目用 offset 翻页）");
  }
  return std::nullopt;
}

// Because checkPage refuses any given negative, -1 here can only mean the argument was absent.
int64_t pageValue(const Arguments& args, std::string_view name) {
  return args.has(name) ? args.integer(name) : -1;
}

// The path is kept as a string_view, so it must outlive the handler; the callers pass string
// literals.
GatewayCall listCall(std::string_view path) {
  return [path](gateway::Client& c, const util::Cancel& ctx,
                const Arguments& args) -> Result<std::string> {
    if (auto bad = checkPage(args)) {
      return *bad;
    }
    return commands::fetchPage(c, ctx, path, pageValue(args, "limit"), pageValue(args, "offset"));
  };
}

// The task ID: the command line refuses a blank one with its usage line.
std::optional<Error> checkId(const Arguments& args, std::string_view name, std::string_view usage) {
  if (util::isBlank(args.text(name))) {
    return util::usagef(std::string(usage));
  }
  return std::nullopt;
}

// An operation on one ID (a task, a notification), refused with the command line's usage line
// when the ID is blank.
GatewayCall idCall(std::string_view arg, std::string_view usage,
                   Result<std::string> (*op)(gateway::Client&, const util::Cancel&,
                                             std::string_view)) {
  // The ID is checked with checkId before op runs, so op never sees a blank one.
  return [arg, usage, op](gateway::Client& c, const util::Cancel& ctx,
                          const Arguments& args) -> Result<std::string> {
    if (auto bad = checkId(args, arg, usage)) {
      return *bad;
    }
    return op(c, ctx, args.text(arg));
  };
}

// The byte-size check runs before checkPromptText, so a prompt over the limit is refused without
// being examined further. The first invalid asset ends the request, with a message in the flag
// parser's own form.
Result<commands::QuoteRequest> quoteRequest(const Arguments& args) {
  if (util::isBlank(args.text("model"))) {
    return util::usagef("--model 为必填参数");
  }
  if (args.integer("duration") < 0) {
    return util::usagef("--duration 必须是非负整数");
  }
  const std::string prompt = args.text("prompt");
  if (prompt.size() > commands::kMaxPromptFileBytes) {
    return util::plainError("提示词超过 64KiB 限制");
  }
  LVG_TRY_ASSIGN(std::string checked, commands::checkPromptText(prompt));
  commands::RepeatedFlag assets;
  for (const std::string& a : args.texts("assets")) {
    if (auto err = assets.set(a)) {
      return util::usagef("invalid value " + util::quote(a) + " for flag -asset: " + *err);
    }
  }
  return commands::QuoteRequest{args.text("model"), std::move(checked), args.text("resolution"),
                                args.integer("duration"), assets.values()};
}

// The result of a wait that has ended: its outcome and the task as the gateway last told it.
ToolResult waitResult(commands::WaitOutcome outcome, std::string_view task,
                      std::string_view secret) {
  // The task is appended raw, so it must already be a JSON document; the outcome name is escaped
  // as a string.
  std::string doc = R"({"outcome":)";
  json::appendString(doc, commands::outcomeName(outcome));
  doc += R"(,"task":)" + std::string(task) + "}";
  return document(doc, secret);
}

// Shared, immutable, by every step of one wait: the deadline is fixed once, from the request's
// arrival.
struct WaitPlan {
  std::string id;
  Clock::time_point deadline;
};

// One poll of a wait: its end, or the next poll after a pause in which no thread is held.
ToolResult waitStep(Pool& pool, CallContext& call, const std::shared_ptr<const WaitPlan>& plan) {
  // Each poll leases a fresh client and gives it back before the pause, so a configuration change
  // takes effect between polls.
  auto lease = pool.acquire();
  if (!lease) {
    return configFailure(call, lease.error());
  }
  bool requestFailed = false;
  auto poll = commands::pollTask(*lease->client, call.cancel(), plan->id, &requestFailed);
  if (!poll) {
    ToolResult r = failure(poll.error(), lease->secret);
    // The hint is added only when the request itself failed, telling the caller to resume with
    // status or wait instead of submitting again.
    if (requestFailed) {
      r.text += "\nlvg: 等待已中止。请稍后用 status 或 wait 继续查询任务 " + plan->id +
                "，保留原任务，不要重新提交。";
    }
    return r;
  }
  if (poll->outcome) {
    return waitResult(*poll->outcome, poll->doc, lease->secret);
  }
  const auto now = Clock::now();
  // The deadline is checked only after a poll, so a timed_out result still carries the task as
  // just fetched.
  if (now >= plan->deadline) {
    return waitResult(commands::WaitOutcome::kTimedOut, poll->doc, lease->secret);
  }
  call.progress("任务 " + plan->id + " 状态：" + poll->state);
  ToolResult next;
  next.resume = [&pool, plan](CallContext& c) { return waitStep(pool, c, plan); };
  // The pause is the poll interval, cut short near the deadline: with 0.5 s left, the next step
  // runs in 0.5 s, polls once more, then reports timed_out.
  next.resumeAt = now + std::min<Clock::duration>(commands::kPollInterval, plan->deadline - now);
  return next;
}

// Byte progress of a transfer as notifications, at most four a second and the last one always.
class TransferProgress : public util::TransferObserver {
 public:
  TransferProgress(CallContext& call, std::string verb, std::string name)
      : call_(call), verb_(std::move(verb)), name_(std::move(name)) {}
  // The first tick is always sent, since last_ starts empty; after that, ticks closer than the gap
  // are dropped unless the total is known and reached. The name is updated from each tick that is
  // sent.
  void transfer(std::string_view, std::string_view name, int64_t done,
                std::optional<int64_t> total) override {
    const auto now = Clock::now();
    const bool last = total && done >= *total;
    if (!last && last_ && now - *last_ < kTransferProgressGap) {
      return;
    }
    last_ = now;
    name_ = name;
    call_.progressBytes(done, total, verb_ + " " + name_);
  }
  // The transfer is complete: its last notification tells every byte, however it was ticked.
  void finish(int64_t total) { call_.progressBytes(total, total, verb_ + " " + name_); }

 private:
  CallContext& call_;
  std::string verb_;
  std::string name_;
  // Time of the last notification sent; empty until the first.
  std::optional<Clock::time_point> last_;
};

// The media type of a file from its first bytes: what the bytes are, not what a name says.
std::string_view sniffMediaType(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) {
    return "image/png";
  }
  if (head.starts_with("\xff\xd8\xff")) {
    return "image/jpeg";
  }
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) {
    return "image/gif";
  }
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    return head.substr(8, 4) == "qt  " ? "video/quicktime" : "video/mp4";
  }
  if (head.starts_with("\x1a\x45\xdf\xa3")) {
    return "video/webm";
  }
  return "application/octet-stream";
}

// Standard alphabet with '=' padding. Example: "Ma" is one group with n = 0x4D6100, giving digits
// 19, 22 and 4, then one '=', so "TWE=".
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    if (i + 2 < bytes.size()) {
      n |= static_cast<unsigned char>(bytes[i + 2]);
    }
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// What a download's result shows beside its receipt: a link to the new file with its media
// type, and, for an image no larger than `inlineLimit`, the image itself, read back from the
// directory it was published in and checked against the receipt's digest.
std::vector<Content> downloadContent(platform::DirRef dir, const std::string& name,
                                     const transfer::Receipt& receipt, int64_t inlineLimit) {
  std::string bytes;
  const bool whole = receipt.Size <= inlineLimit;
  platform::File file = platform::openForReading(
      dir, name, {.noFollow = true, .nonBlocking = true, .noControllingTerminal = true});
  platform::FileInfo info;
  if (file && platform::statOpen(file.get(), info) == 0 &&
      info.kind == platform::FileKind::kRegular) {
    const size_t want = whole ? static_cast<size_t>(receipt.Size) + 1 : 64;
    bytes.resize(want);
    size_t got = 0;
    while (got < want) {
      ptrdiff_t n = platform::readSome(file.get(), bytes.data() + got, want - got);
      // A read interrupted by a signal is retried rather than taken as the end of the file.
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  const std::string_view type = sniffMediaType(bytes);
  std::string link = R"({"type":"resource_link","uri":)";
  json::appendString(link, fileUri(receipt.Path));
  link += R"(,"name":)";
  json::appendString(link, transfer::baseName(receipt.Path));
  link += R"(,"mimeType":)";
  json::appendString(link, type);
  link += R"(,"size":)" + std::to_string(receipt.Size) + "}";
  std::vector<Content> out{{"resource_link", std::move(link)}};
  if (!whole || !type.starts_with("image/") || static_cast<int64_t>(bytes.size()) != receipt.Size) {
    return out;
  }
  auto digest = util::Sha256::start();
  if (!digest || !digest->update(bytes.data(), bytes.size()) ||
      digest->finishHex() != receipt.SHA256) {
    return out;  // not the bytes that were verified: nothing is shown
  }
  // The base64 alphabet and '=' need no JSON escaping, so the data is placed between quotes
  // directly.
  std::string image = R"({"type":"image","data":")" + base64(bytes) + R"(","mimeType":)";
  json::appendString(image, type);
  out.push_back({"image", image + "}"});
  return out;
}

// clang-format off
constexpr ArgSpec kPageArgs[] = {
    {"limit", ArgType::kInteger, false, "每页条数（0..100，省略时由网关决定，通常 20；网关每页最多返回 100 条）", 0, kMaxPageLimit},
    {"offset", ArgType::kInteger, false, "跳过的条数（非负整数，用于翻页）", 0},
};
constexpr ArgSpec kNotificationArgs[] = {
    {"id", ArgType::kString, true, "通知 ID（来自 notifications）"},
};
constexpr ArgSpec kQuoteArgs[] = {
    {"model", ArgType::kString, true, "模型 ID（来自 models）"},
    {"prompt", ArgType::kString, true, "提示词文本（UTF-8，最多 64 KiB；去除首尾空白后 1..4000 个字符）"},
    {"resolution", ArgType::kString, false, "图片分辨率，如 2k（图片模型用；可选值见 models）"},
    {"duration", ArgType::kInteger, false, "视频时长（秒，非负整数；视频模型用，可选值见 models）", 0},
    {"assets", ArgType::kStringArray, false, "参考素材 ID（来自 upload）"},
};
constexpr ArgSpec kSubmitArgs[] = {
    {"quote", ArgType::kString, true, "报价 ID（来自 quote；每个报价只能提交一次）"},
    {"idempotency_key", ArgType::kString, false,
     "幂等键（8..128 个可见 ASCII 字符）；重试时必须不变。省略时由报价 ID 派生，同一报价的重试只会提交一次"},
};
constexpr ArgSpec kTaskArgs[] = {
    {"task", ArgType::kString, true, "任务 ID（来自 submit）"},
};
// A timeout of 0 or none means the 50-second default, not an unbounded wait.
constexpr ArgSpec kWaitArgs[] = {
    {"task", ArgType::kString, true, "任务 ID（来自 submit）"},
    {"timeout_seconds", ArgType::kInteger, false,
     "最长等待秒数，从请求到达时算起（省略或 0：50 秒，短于 MCP 主机常见的 60 秒请求时限）。到时返回 outcome timed_out，再次调用 wait 即可继续等待", 0},
};
constexpr ArgSpec kUploadArgs[] = {
    {"path", ArgType::kString, true, "本地图片文件的路径（PNG/JPEG，≤10 MiB，须为普通文件）；相对路径相对于 MCP 主机的第一个根目录；须在主机允许的目录内"},
};
constexpr ArgSpec kDownloadArgs[] = {
    {"file", ArgType::kString, true, "作品 ID（来自 wait/status 结果的 artifacts，或 files）"},
    {"output", ArgType::kString, true, "新文件的路径（不得已存在，不能是目录）；相对路径相对于 MCP 主机的第一个根目录；须在主机允许的目录内"},
};
// clang-format on

}  // namespace

// The pool lives on the heap, owned by pool_, so the references the handlers capture stay valid as
// long as pool_ holds it.
GatewayTools::GatewayTools(ToolOptions options)
    : pool_(std::make_unique<Pool>(std::move(options))) {
  Pool& pool = *pool_;
  // Builds a handler that fetches one fixed path and ignores the arguments.
  auto get = [](std::string_view path) -> GatewayCall {
    return [path](gateway::Client& c, const util::Cancel& ctx, const Arguments&) {
      return commands::fetchDocument(c, ctx, path);
    };
  };

  tools_.push_back({"account",
                    "账户与额度",
                    "查询账户、积分余额、预留与可用额度及服务状态（同 lvg me）。只读，不花费积分。"
                    "mode 为 demo 时是演示模式，作品为模拟生成。",
                    {},
                    schemas::kAccount,
                    true,
                    true,
                    onGateway(pool, get("/v1/me"))});
  tools_.push_back({"models",
                    "可用模型",
                    "查询已启用的模型、可选分辨率或时长与价格（积分，同 lvg models）。只读。"
                    "报价前先用它选择 model 与 resolution 或 duration。",
                    {},
                    schemas::kModels,
                    true,
                    true,
                    onGateway(pool, get("/v1/models"))});
  tools_.push_back({"ledger", "积分账本",
                    "查询积分账本：预留、扣费与退还（同 lvg ledger），新的在前。只读；"
                    "更多条目用 offset 翻页。",
                    kPageArgs, schemas::kLedger, true, true,
                    onGateway(pool, listCall("/v1/ledger"))});
  tools_.push_back({"files", "作品列表",
                    "查询保留期内的作品（同 lvg files），每项的 id 供 download 使用。只读。",
                    kPageArgs, schemas::kFiles, true, true,
                    onGateway(pool, listCall("/v1/files"))});
  tools_.push_back({"notifications", "通知",
                    "查询通知（同 lvg notifications），每个结束的任务一条。只读；"
                    "用 read_notification 标记已读。",
                    kPageArgs, schemas::kNotifications, true, true,
                    onGateway(pool, listCall("/v1/notifications"))});
  tools_.push_back({"read_notification", "标记通知已读",
                    "把一条通知标记为已读（同 lvg notifications read）；重复标记无副作用。",
                    kNotificationArgs, schemas::kNotificationRead, false, true,
                    onGateway(pool, idCall("id", "用法：lvg notifications read <通知ID>",
                                           commands::markNotificationRead))});
  tools_.push_back(
      {"quote", "获取报价",
       "为一次生成请求获取确定报价（同 lvg quote）；不提交，不花费积分。报价的 credits 是确定价格，"
       "expires_at 后失效，每个报价只能提交一次。下一步：向用户说明价格并获得批准，再调用 submit。",
       kQuoteArgs, schemas::kQuote, false, false,
       onGateway(pool,
                 [](gateway::Client& c, const util::Cancel& ctx,
                    const Arguments& args) -> Result<std::string> {
                   LVG_TRY_ASSIGN(auto req, quoteRequest(args));
                   return commands::requestQuote(c, ctx, req);
                 })});
  tools_.push_back(
      {"submit", "提交任务",
       "把报价提交为异步生成任务（同 lvg submit）：预留并在成功后扣除报价中的积分，无法撤回。"
       "只在用户批准的预算内调用。网络超时或出错后用同一报价与同一幂等键重试（省略幂等键时会自动"
       "派生同一个），绝不换新的幂等键或新报价重新提交。下一步：wait（或 status）。",
       kSubmitArgs, schemas::kTask, false, true,
       onGateway(pool,
                 [](gateway::Client& c, const util::Cancel& ctx,
                    const Arguments& args) -> Result<std::string> {
                   // A given idempotency key must pass validation; an absent one is derived from
                   // the quote, so retrying one quote without a key sends the same key each time.
                   const std::string quote = args.text("quote");
                   if (util::isBlank(quote)) {
                     return util::usagef("--quote 为必填参数");
                   }
                   std::string key = args.text("idempotency_key");
                   if (args.has("idempotency_key")) {
                     LVG_TRY(commands::validateIdempotencyKey(key));
                   } else {
                     LVG_TRY_ASSIGN(key, derivedIdempotencyKey(quote));
                   }
                   return commands::submitQuote(c, ctx, quote, key);
                 }),
       true});
  tools_.push_back(
      {"status", "查询任务",
       "查询任务的当前状态（同 lvg status），只读，可随时调用。state 为 succeeded 后用 download "
       "取回 artifacts 中的作品。",
       kTaskArgs, schemas::kTask, true, true,
       onGateway(pool, idCall("task", "用法：lvg status <任务ID>", commands::fetchTask))});
  tools_.push_back(
      {"cancel", "取消任务",
       "取消任务（同 lvg cancel）：只有 queued 状态的任务可以取消，取消后无法恢复，预留的积分退还。"
       "其他状态会被网关拒绝（not_cancellable）。",
       kTaskArgs, schemas::kTask, false, true,
       onGateway(pool, idCall("task", "用法：lvg cancel <任务ID>", commands::cancelTask)), true});

  tools_.push_back(
      {"wait", "等待任务终态",
       "每 2 秒轮询任务直到终态（同 lvg wait），每次轮询发出进度通知。只读。outcome："
       "succeeded（用 download 取回作品）、failed、cancelled、needs_review 与 unknown"
       "（交给用户处理，绝不重新生成或重新提交）、timed_out（到时仍未结束：再次调用 wait "
       "继续等待）。"
       "省略 timeout_seconds 时最多等 50 秒。",
       kWaitArgs, schemas::kWait, true, true, [&pool](CallContext& call, const Arguments& args) {
         if (auto bad = checkId(args, "task", "用法：lvg wait <任务ID> [--timeout 10m]")) {
           return failure(*bad, {});
         }
         if (args.integer("timeout_seconds") < 0) {
           return failure(util::usagef("timeout_seconds 必须是非负整数"), {});
         }
         // The limit counts from the request's arrival, however long it waited to start.
         const int64_t seconds = args.integer("timeout_seconds");
         // Caps the timeout at about 100 years so that converting it to the clock's duration and
         // adding it to the arrival time stays in range.
         constexpr int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
         const auto limit =
             seconds == 0 ? Clock::duration(kDefaultWait)
                          : Clock::duration(std::chrono::seconds(std::min(seconds, kMaxSeconds)));
         auto plan =
             std::make_shared<const WaitPlan>(WaitPlan{args.text("task"), call.arrival() + limit});
         return waitStep(pool, call, plan);
       }});

  tools_.push_back(
      {"upload", "上传参考素材",
       "上传一张参考图片（同 lvg upload，PNG/JPEG，≤10 MiB，只接受普通文件），返回素材 ID，"
       "供 quote 的 assets 使用。不花费积分。路径须在 MCP 主机允许的目录内；相对路径相对于主机的"
       "第一个根目录。带 progressToken 时按字节发送进度。",
       kUploadArgs, schemas::kUpload, false, false,
       [&pool](CallContext& call, const Arguments& args) {
         const std::string given = args.text("path");
         if (util::isBlank(given)) {
           return failure(util::usagef("用法：lvg upload <文件路径>"), {});
         }
         auto roots = pool.allowedRoots(call);
         if (!roots) {
           return failure(roots.error(), {});
         }
         const std::string path = roots->absolute(given);
         bool outside = false;
         // outside tells whether the failure is about the allowed roots, reported as is, or about
         // reaching the file, reported as a read error naming the path.
         auto place = roots->locate(path, true, outside);
         if (!place) {
           return failure(
               outside ? place.error()
                       : util::plainError("无法读取上传文件 " + path + ": " + place.error().text()),
               {});
         }
         // Only a regular file: a FIFO or a device would be waited on, or read without end.
         using platform::FileKind;
         platform::FileInfo st;
         // The entry itself is examined, without following a link; a regular file or a directory
         // may go on to be opened.
         const bool looked =
             platform::statAt(place->dir, place->name, platform::Follow::kNo, st) == 0;
         auto readable = [&st] {
           return st.kind == FileKind::kRegular || st.kind == FileKind::kDirectory;
         };
         util::Fd file;
         if (looked && readable()) {
           file = platform::openForReading(
               place->dir, place->name,
               {.noFollow = true, .nonBlocking = true, .noControllingTerminal = true});
         }
         // The open descriptor is examined again and dropped unless it is a regular file or a
         // directory, which catches an entry swapped between the first check and the open; st then
         // describes the opened file.
         if (file && (platform::statOpen(file.get(), st) != 0 || !readable())) {
           file = util::Fd();
         }
         if (!file && looked && !readable()) {
           return failure(util::plainError(path + " 不是普通文件，不能上传（只上传普通文件）"), {});
         }
         auto lease = pool.acquire();
         if (!lease) {
           return configFailure(call, lease.error());
         }
         TransferProgress progress(call, "上传", transfer::baseName(path));
         auto doc = transfer::uploadOpenFile(*lease->client, call.cancel(), std::move(file), path,
                                             gateway::kUploadDeadline, &progress);
         if (!doc) {
           return failure(doc.error(), lease->secret);
         }
         // The final full-size notification uses the size from the last examination, and only for
         // a regular file.
         if (st.kind == FileKind::kRegular) {
           progress.finish(st.size);
         }
         return document(*doc, lease->secret);
       }});

  tools_.push_back(
      {"download", "下载作品",
       "下载作品到一个新文件（同 lvg download）：校验大小与 SHA-256 后才发布，绝不覆盖既有文件；"
       "返回回执 {id,size,sha256,path}（path 为绝对路径），这才是交付的证明。结果还附带新文件的"
       "链接，图片（≤1 MiB）附带图片本身。路径须在 MCP 主机允许的目录内；相对路径相对于主机的"
       "第一个根目录。带 progressToken 时按字节发送进度。",
       kDownloadArgs, schemas::kReceipt, false, false,
       [&pool](CallContext& call, const Arguments& args) {
         const std::string id = args.text("file");
         const std::string given = args.text("output");
         if (util::isBlank(id)) {
           return failure(util::usagef("用法：lvg download <作品ID> --output <目标文件>"), {});
         }
         if (util::isBlank(given)) {
           return failure(util::usagef("--output 为必填参数"), {});
         }
         auto roots = pool.allowedRoots(call);
         if (!roots) {
           return failure(roots.error(), {});
         }
         const std::string output = roots->absolute(given);
         bool outside = false;
         // A directory is no target: said as such once it is known to lie inside a root.
         platform::FileInfo st;
         // This check follows links and looks at the path as given; before naming it a directory,
         // locate on a path inside it must succeed, so only a directory within an allowed root is
         // described.
         if (platform::statAt(platform::DirRef::workingDirectory(), output, platform::Follow::kYes,
                              st) == 0 &&
             st.kind == platform::FileKind::kDirectory) {
           auto inside = roots->locate(output + "/_", false, outside);
           if (!inside) {
             return failure(inside.error(), {});
           }
           return failure(
               util::plainError("目标 " + output + " 是目录；output 须是新文件的路径，如 " +
                                output + (output.ends_with("/") ? "" : "/") + id + ".png"),
               {});
         }
         auto place = roots->locate(output, false, outside);
         if (!place) {
           return failure(outside ? place.error()
                                  : util::plainError("无法打开目标目录: " + place.error().text()),
                          {});
         }
         // An empty, "." or ".." final name, or an existing directory not reached through a link,
         // cannot be the new file.
         if (place->name.empty() || place->name == "." || place->name == ".." ||
             (platform::statAt(place->dir, place->name, platform::Follow::kNo, st) == 0 &&
              st.kind == platform::FileKind::kDirectory)) {
           return failure(
               util::plainError("目标 " + output + " 是目录；output 须是新文件的路径，如 " +
                                output + (output.ends_with("/") ? "" : "/") + id + ".png"),
               {});
         }
         auto lease = pool.acquire();
         if (!lease) {
           return configFailure(call, lease.error());
         }
         TransferProgress progress(call, "下载", id);
         auto receipt = transfer::fetchArtifactAt(*lease->client, call.cancel(), id,
                                                  {output, place->dir, place->name}, &progress);
         if (!receipt) {
           return failure(receipt.error(), lease->secret);
         }
         progress.finish(receipt->Size);
         ToolResult result = document(commands::marshalJSON(*receipt), lease->secret);
         // The receipt document stays as text and structured content, while the content becomes
         // the file's link and, where allowed, the image.
         result.content =
             downloadContent(place->dir, place->name, *receipt, pool.options.inlineImageLimit);
         return result;
       }});
}

// Defined here, where Pool is a complete type, as the unique_ptr that owns it requires for its
// destruction.
GatewayTools::~GatewayTools() = default;

}  // namespace lvg::mcp
