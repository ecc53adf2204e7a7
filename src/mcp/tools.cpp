#include "mcp/tools.h"

#include <fcntl.h>

#include <mutex>
#include <optional>

#include "commands/cli.h"
#include "commands/flags.h"
#include "commands/operations.h"
#include "commands/output.h"
#include "commands/quote.h"
#include "config/config.h"
#include "mcp/message.h"
#include "mcp/roots.h"
#include "transfer/download.h"
#include "transfer/upload.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/unicode.h"

namespace lvg::mcp {
namespace {

namespace json = util::json;
using util::Error;
using util::Result;

// A document for every kind of answer: MCP wants an object, so anything else is wrapped.
constexpr char kAnyDocument[] = R"({"type":"object"})";
constexpr char kWaitSchema[] =
    R"({"type":"object","properties":{"outcome":{"type":"string","enum":["succeeded","failed","cancelled","needs_review","unknown","timed_out"]},"task":{"type":"object"}},"required":["outcome","task"]})";
constexpr char kReceiptSchema[] =
    R"({"type":"object","properties":{"id":{"type":"string"},"size":{"type":"integer","minimum":1},"sha256":{"type":"string","pattern":"^[0-9a-f]{64}$"},"path":{"type":"string"}},"required":["id","size","sha256","path"]})";

ToolResult failure(const Error& err, std::string_view secret) {
  std::string text = commands::failureLine(err);
  // The key never leaves in a message, whatever a gateway put into one.
  for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;) {
    text.replace(at, secret.size(), "***");
  }
  return {true, {}, text};
}

// The result for a document: the text the command line would print (without its line feed)
// and the same document, compact, as the structured content.
ToolResult document(std::string_view doc, std::string_view secret) {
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
  return {false, json::compact(text), text};
}

}  // namespace

// The gateway clients of the session: each keeps its connection between calls. The
// configuration is read for every call, so that a key changed by `lvg setup` takes effect at
// once; clients made for an older configuration are dropped.
struct GatewayTools::Pool {
  explicit Pool(ToolOptions o) : options(std::move(o)) {}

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
    std::string secret;
    uint64_t generation;
  };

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

  void giveBack(std::unique_ptr<gateway::Client> client, uint64_t g) {
    std::lock_guard<std::mutex> lock(mu);
    if (g == generation && idle.size() < kMaxConcurrentCalls) {
      idle.push_back(std::move(client));
    }
  }

  AllowedRoots allowedRoots(CallContext& call) const {
    if (auto uris = call.roots()) {
      return AllowedRoots::fromUris(*uris);
    }
    return AllowedRoots::fromDirectories(options.roots.empty() ? std::vector<std::string>{"."}
                                                               : options.roots);
  }

  ToolOptions options;
  std::mutex mu;
  config::Config current;
  uint64_t generation = 0;
  std::vector<std::unique_ptr<gateway::Client>> idle;
};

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

std::function<ToolResult(CallContext&, const Arguments&)> onGateway(Pool& pool, GatewayCall op) {
  return [&pool, op = std::move(op)](CallContext& call, const Arguments& args) {
    auto lease = pool.acquire();
    if (!lease) {
      return failure(lease.error(), {});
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
  if ((args.has("limit") && args.integer("limit") < 0) ||
      (args.has("offset") && args.integer("offset") < 0)) {
    return util::usagef("--limit 与 --offset 必须是非负整数");
  }
  return std::nullopt;
}

int64_t pageValue(const Arguments& args, std::string_view name) {
  return args.has(name) ? args.integer(name) : -1;
}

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

// clang-format off
constexpr ArgSpec kPageArgs[] = {
    {"limit", ArgType::kInteger, false, "每页条数（非负整数）", 0},
    {"offset", ArgType::kInteger, false, "跳过的条数（非负整数）", 0},
};
constexpr ArgSpec kNotificationArgs[] = {
    {"id", ArgType::kString, true, "通知 ID"},
};
constexpr ArgSpec kQuoteArgs[] = {
    {"model", ArgType::kString, true, "模型 ID（来自 models）"},
    {"prompt", ArgType::kString, true, "提示词文本（UTF-8，最多 64 KiB；去除首尾空白后 1..4000 个字符）"},
    {"resolution", ArgType::kString, false, "图片分辨率，如 2k"},
    {"duration", ArgType::kInteger, false, "视频时长（秒，非负整数）", 0},
    {"assets", ArgType::kStringArray, false, "参考素材 ID（来自 upload）"},
};
constexpr ArgSpec kSubmitArgs[] = {
    {"quote", ArgType::kString, true, "报价 ID（来自 quote）"},
    {"idempotency_key", ArgType::kString, false,
     "幂等键（8..128 个可见 ASCII 字符）；重试时必须不变。省略时由报价 ID 派生，同一报价的重试只会提交一次"},
};
constexpr ArgSpec kTaskArgs[] = {
    {"task", ArgType::kString, true, "任务 ID"},
};
constexpr ArgSpec kWaitArgs[] = {
    {"task", ArgType::kString, true, "任务 ID"},
    {"timeout_seconds", ArgType::kInteger, false,
     "最长等待秒数（0 或省略：不限；宜短于 MCP 主机的请求时限）", 0},
};
constexpr ArgSpec kUploadArgs[] = {
    {"path", ArgType::kString, true, "本地文件路径（PNG/JPEG，≤10MiB），须在 MCP 主机允许的目录内"},
};
constexpr ArgSpec kDownloadArgs[] = {
    {"file", ArgType::kString, true, "作品 ID（来自 files 或任务结果）"},
    {"output", ArgType::kString, true, "新文件的路径（不得已存在），须在 MCP 主机允许的目录内"},
};
// clang-format on

}  // namespace

GatewayTools::GatewayTools(ToolOptions options)
    : pool_(std::make_unique<Pool>(std::move(options))) {
  Pool& pool = *pool_;
  auto get = [](std::string_view path) -> GatewayCall {
    return [path](gateway::Client& c, const util::Cancel& ctx, const Arguments&) {
      return commands::fetchDocument(c, ctx, path);
    };
  };

  tools_.push_back({"account",
                    "账户与额度",
                    "查询账户、积分额度与服务状态（lvg me）。",
                    {},
                    kAnyDocument,
                    true,
                    true,
                    onGateway(pool, get("/v1/me"))});
  tools_.push_back({"models",
                    "可用模型",
                    "查询已启用的模型与定价（lvg models）。",
                    {},
                    kAnyDocument,
                    true,
                    true,
                    onGateway(pool, get("/v1/models"))});
  tools_.push_back({"ledger", "积分账本", "查询积分账本（lvg ledger）。", kPageArgs, kAnyDocument,
                    true, true, onGateway(pool, listCall("/v1/ledger"))});
  tools_.push_back({"files", "作品列表", "查询保留期内的作品（lvg files）。", kPageArgs,
                    kAnyDocument, true, true, onGateway(pool, listCall("/v1/files"))});
  tools_.push_back({"notifications", "通知", "查询通知（lvg notifications）。", kPageArgs,
                    kAnyDocument, true, true, onGateway(pool, listCall("/v1/notifications"))});
  tools_.push_back(
      {"read_notification", "标记通知已读", "把一条通知标记为已读（lvg notifications read）。",
       kNotificationArgs, kAnyDocument, false, true,
       onGateway(pool,
                 [](gateway::Client& c, const util::Cancel& ctx,
                    const Arguments& args) -> Result<std::string> {
                   if (auto bad = checkId(args, "id", "用法：lvg notifications read <通知ID>")) {
                     return *bad;
                   }
                   return commands::markNotificationRead(c, ctx, args.text("id"));
                 })});
  tools_.push_back(
      {"quote", "获取报价",
       "为一次生成请求获取确定报价（lvg quote）；不会提交，也不花费积分。先向用户说明报价。",
       kQuoteArgs, kAnyDocument, false, false,
       onGateway(pool,
                 [](gateway::Client& c, const util::Cancel& ctx,
                    const Arguments& args) -> Result<std::string> {
                   LVG_TRY_ASSIGN(auto req, quoteRequest(args));
                   return commands::requestQuote(c, ctx, req);
                 })});
  tools_.push_back(
      {"submit", "提交任务",
       "提交报价为异步生成任务（lvg submit），会花费报价中的积分。只在用户批准的预算内调用；"
       "网络超时后用同一报价与同一幂等键重试，绝不换新的幂等键重新提交。",
       kSubmitArgs, kAnyDocument, false, true,
       onGateway(pool,
                 [](gateway::Client& c, const util::Cancel& ctx,
                    const Arguments& args) -> Result<std::string> {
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
                 })});
  tools_.push_back({"status", "查询任务", "查询任务（lvg status）。", kTaskArgs, kAnyDocument, true,
                    true,
                    onGateway(pool,
                              [](gateway::Client& c, const util::Cancel& ctx,
                                 const Arguments& args) -> Result<std::string> {
                                if (auto bad = checkId(args, "task", "用法：lvg status <任务ID>")) {
                                  return *bad;
                                }
                                return commands::fetchTask(c, ctx, args.text("task"));
                              })});
  tools_.push_back({"cancel", "取消任务", "取消排队中的任务（lvg cancel）。", kTaskArgs,
                    kAnyDocument, false, true,
                    onGateway(pool,
                              [](gateway::Client& c, const util::Cancel& ctx,
                                 const Arguments& args) -> Result<std::string> {
                                if (auto bad = checkId(args, "task", "用法：lvg cancel <任务ID>")) {
                                  return *bad;
                                }
                                return commands::cancelTask(c, ctx, args.text("task"));
                              })});

  tools_.push_back(
      {"wait", "等待任务终态",
       "轮询任务直到终态（lvg wait），每次轮询发出进度通知。outcome 为 succeeded、failed、"
       "cancelled、needs_review、unknown 或 timed_out；超时或中断后用 status 继续查询，"
       "绝不重新提交。",
       kWaitArgs, kWaitSchema, true, true, [&pool](CallContext& call, const Arguments& args) {
         const std::string id = args.text("task");
         if (auto bad = checkId(args, "task", "用法：lvg wait <任务ID> [--timeout 10m]")) {
           return failure(*bad, {});
         }
         if (args.integer("timeout_seconds") < 0) {
           return failure(util::usagef("timeout_seconds 必须是非负整数"), {});
         }
         auto lease = pool.acquire();
         if (!lease) {
           return failure(lease.error(), {});
         }
         const int64_t seconds = args.integer("timeout_seconds");
         constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
         commands::WaitOptions options{
             commands::waitDeadline(seconds > kMaxSeconds ? 0 : seconds * 1000000000),
             [&call, &id](const std::string& state) {
               call.progress("任务 " + id + " 状态：" + state);
             }};
         bool pollFailed = false;
         auto end = commands::waitForTask(*lease->client, call.cancel(), id, options, &pollFailed);
         if (!end) {
           ToolResult r = failure(end.error(), lease->secret);
           if (pollFailed) {
             r.text += "\nlvg: 等待已中止。请稍后用 status 继续查询任务 " + id +
                       "，保留原任务，不要重新提交。";
           }
           return r;
         }
         if (end->outcome == commands::WaitOutcome::kInterrupted) {
           return failure(util::plainError("等待被中断。请稍后用 status 继续查询任务 " + id +
                                           "，不要重新提交。"),
                          {});
         }
         std::string doc = R"({"outcome":)";
         json::appendString(doc, commands::outcomeName(end->outcome));
         doc += R"(,"task":)" + end->doc + "}";
         return document(doc, lease->secret);
       }});

  tools_.push_back(
      {"upload", "上传参考素材",
       "上传一张参考图片（lvg upload，PNG/JPEG，≤10MiB），返回素材 ID，供 quote 的 assets 使用。"
       "路径须在 MCP 主机允许的目录内。",
       kUploadArgs, kAnyDocument, false, false, [&pool](CallContext& call, const Arguments& args) {
         const std::string path = args.text("path");
         if (util::isBlank(path)) {
           return failure(util::usagef("用法：lvg upload <文件路径>"), {});
         }
         AllowedRoots roots = pool.allowedRoots(call);
         bool outside = false;
         auto place = roots.locate(path, true, outside);
         if (!place) {
           return failure(outside ? place.error() : util::plainError("无法读取上传文件 " + path),
                          {});
         }
         auto lease = pool.acquire();
         if (!lease) {
           return failure(lease.error(), {});
         }
         util::Fd file(::openat(place->dir.get(), place->name.c_str(),
                                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
         auto doc = transfer::uploadOpenFile(*lease->client, call.cancel(), std::move(file), path);
         if (!doc) {
           return failure(doc.error(), lease->secret);
         }
         return document(*doc, lease->secret);
       }});

  tools_.push_back(
      {"download", "下载作品",
       "下载作品到一个新文件（lvg download）：校验大小与 SHA-256 后才发布，绝不覆盖既有文件；"
       "返回回执 {id,size,sha256,path}，这才是交付的证明。路径须在 MCP 主机允许的目录内。",
       kDownloadArgs, kReceiptSchema, false, false,
       [&pool](CallContext& call, const Arguments& args) {
         const std::string id = args.text("file");
         const std::string output = args.text("output");
         if (util::isBlank(id)) {
           return failure(util::usagef("用法：lvg download <作品ID> --output <目标文件>"), {});
         }
         if (util::isBlank(output)) {
           return failure(util::usagef("--output 为必填参数"), {});
         }
         AllowedRoots roots = pool.allowedRoots(call);
         bool outside = false;
         auto place = roots.locate(output, false, outside);
         if (!place) {
           return failure(outside ? place.error()
                                  : util::plainError("无法打开目标目录: " + place.error().text()),
                          {});
         }
         if (place->name.empty() || place->name == "." || place->name == "..") {
           return failure(util::plainError("目标文件 " + output + " 已存在，拒绝覆盖"), {});
         }
         auto lease = pool.acquire();
         if (!lease) {
           return failure(lease.error(), {});
         }
         auto receipt = transfer::fetchArtifactAt(*lease->client, call.cancel(), id,
                                                  {output, place->dir.get(), place->name});
         if (!receipt) {
           return failure(receipt.error(), lease->secret);
         }
         return document(commands::marshalJSON(*receipt), lease->secret);
       }});
}

GatewayTools::~GatewayTools() = default;

}  // namespace lvg::mcp
