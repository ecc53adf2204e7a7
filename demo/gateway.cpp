/*
 * Simulates a paid generation service in memory, with all mutable state behind one mutex. A client
 * first asks for a quote, which validates model, parameters and prompt, fixes the price and picks
 * an outcome from markers in the prompt. It then submits the quote under an idempotency key; that
 * reserves credits and creates a task whose states follow a fixed, clock-driven schedule. Most
 * handlers first call advanceAll, which replays due state changes, settles finished tasks (ledger
 * entry, notification, artifact) and sweeps expired quotes and artifacts. Successful tasks also
 * post a drawing job to the renderer, whose published size and digest gate the final state;
 * downloads go through links signed with a per-process HMAC secret.
 */
#include "gateway.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "crypto.h"
#include "json.h"

namespace lvg::demo {
namespace {

// Seven days: 7 × 86,400,000 = 604,800,000 ms; me() divides it back to report 7 retention days.
constexpr int64_t kRetentionMs = 7LL * 24 * 3600 * 1000;
constexpr size_t kMaxPromptChars = 4000;
constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 100;
// Both markers are matched as plain substrings of the prompt; when both appear, [fail] wins.
constexpr std::string_view kFailMarker = "[fail]";
constexpr std::string_view kReviewMarker = "[review]";

struct Price {
  std::string resolution;  // images
  int64_t duration = 0;    // videos, seconds
  int64_t credits = 0;
};

struct Model {
  std::string id;
  std::string name;
  std::string kind;
  std::vector<Price> prices;
};

// Built once on first use. Image models price per resolution with duration 0, and the video model
// prices per duration with an empty resolution; quote() relies on that split when matching a
// request to a price.
const std::vector<Model>& modelTable() {
  static const std::vector<Model> models = {
      {"demo-image", "演示图片（模拟）", "image", {{"1k", 0, 10}, {"2k", 0, 20}}},
      {"demo-image-pro", "演示图片 Pro（模拟）", "image", {{"1k", 0, 30}, {"2k", 0, 50}}},
      {"demo-video", "演示视频（模拟）", "video", {{"", 5, 100}, {"", 10, 180}}},
  };
  return models;
}

// Linear search; the returned pointer refers into the static table, so it stays valid after the
// call, and nullptr means an unknown id.
const Model* findModel(std::string_view id) {
  for (const auto& m : modelTable()) {
    if (m.id == id) {
      return &m;
    }
  }
  return nullptr;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats as UTC with a three-digit millisecond part taken from ms % 1000, so a value ending in
// 123 prints ".123Z".
std::string timestamp(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// The document is spliced in as text, so it must already be a complete JSON value.
Reply dataReply(int status, const std::string& document) {
  return Reply{status, "{\"data\":" + document + "}"};
}

bool validIdempotencyKey(const std::string& key) {
  // Keys of 8 to 128 bytes are accepted only if every byte is printable ASCII from '!' to '~'; a
  // space, a control byte or any non-ASCII byte rejects the key.
  if (key.size() < 8 || key.size() > 128) {
    return false;
  }
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

// The prefix followed by 16 hex digits from 8 random bytes, e.g. "tk_" plus 16 digits.
std::string newId(std::string_view prefix) { return std::string(prefix) + randomHex(8); }

const char* stateTitle(const std::string& state) {
  if (state == "succeeded") {
    return "任务已完成";
  }
  if (state == "failed") {
    return "任务失败";
  }
  if (state == "cancelled") {
    return "任务已取消";
  }
  // Any other state, which for settled tasks means needs_review, gets the manual-check title.
  return "任务需要人工核实";
}

}  // namespace

Reply errorReply(int status, std::string_view code, std::string_view message) {
  // Built with the writer, so code and message are escaped as JSON strings.
  json::Writer w;
  w.beginObject().key("error").beginObject();
  w.field("code", code).field("message", message);
  w.endObject().endObject();
  return Reply{status, w.str()};
}

Gateway::Gateway(Options options, Renderer& renderer)
    : options_(options),
      renderer_(renderer),
      linkSecret_(randomHex(32)),
      balance_(options.credits) {
  // balance_ is already set by the initialiser, so the grant entry records balance = credits and
  // reserved = 0.
  addLedger("grant", "", options.credits, nowMs());
}

void Gateway::addLedger(const std::string& type, const std::string& taskId, int64_t amount,
                        int64_t at) {
  // The entry snapshots balance_ and reserved_ as they are now, so callers must update them before
  // adding the entry.
  ledger_.push_back(LedgerEntry{newId("lg_"), type, taskId, amount, balance_, reserved_, at});
}

std::vector<std::pair<std::string, int64_t>> Gateway::schedule(const Task& t) const {
  // With stepMs 500 and creation at T, a task reaches queued at T, submitted at T+500 and
  // generating at T+1000. Failure comes at T+1500; otherwise transferring comes at T+1500,
  // followed by needs_review at T+2000 or succeeded at T+2000 or later. Cancellation is not part
  // of the schedule: cancel() appends it itself.
  const int64_t s = options_.stepMs;
  const int64_t t0 = t.createdMs;
  std::vector<std::pair<std::string, int64_t>> steps = {
      {"queued", t0}, {"submitted", t0 + s}, {"generating", t0 + 2 * s}};
  if (t.outcome == Outcome::kFail) {
    steps.emplace_back("failed", t0 + 3 * s);
  } else {
    steps.emplace_back("transferring", t0 + 3 * s);
    if (t.outcome == Outcome::kReview) {
      steps.emplace_back("needs_review", t0 + 4 * s);
    } else {
      // Not before the artifact's size and digest are known.
      steps.emplace_back("succeeded", t.drawn ? std::max(t0 + 4 * s, t.drawnMs)
                                              : std::numeric_limits<int64_t>::max());
    }
  }
  return steps;
}

void Gateway::advance(Task& t, int64_t now) {
  // Settled tasks, including cancelled ones whose history no longer matches the schedule, are left
  // alone.
  if (t.finished) {
    return;
  }
  auto steps = schedule(t);
  // history always begins with the schedule's first step, so its length is the index of the next
  // step due; every step whose time has passed is appended in order.
  while (t.history.size() < steps.size() && steps[t.history.size()].second <= now) {
    const auto& next = steps[t.history.size()];
    t.history.push_back(next);
    if (t.history.size() == steps.size()) {
      // Settling uses the step's scheduled time rather than now, so ledger and notification times
      // match the history even when the request comes late.
      settle(t, next.first, next.second);
    }
  }
}

// The time of the last scheduled step, which is the largest int64 for a success that has not been
// drawn yet, so such a task is never due.
int64_t Gateway::finishMs(const Task& t) const { return schedule(t).back().second; }

// Tasks that finished since the last request are settled in the order they finished, so that
// the ledger and the notifications tell what happened in the order it happened.
void Gateway::advanceAll(int64_t now) {
  // Only tasks whose final step is due are collected; stable_sort orders them by finish time and
  // keeps submission order among ties. Sorting by finish time settles them in that order, e.g. a
  // task finishing at 1500 before one finishing at 2000.
  std::vector<std::pair<int64_t, size_t>> due;  // finish time, position in unfinished_
  for (size_t i = 0; i < unfinished_.size(); ++i) {
    const int64_t at = finishMs(tasks_.at(unfinished_[i]));
    if (at <= now) {
      due.emplace_back(at, i);
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, i] : due) {
    advance(tasks_.at(unfinished_[i]), now);
  }
  for (const auto& id : unfinished_) {
    advance(tasks_.at(id), now);  // the states the others have reached meanwhile
  }
  // Erasing waits until both loops are done because the indices in due point into unfinished_.
  std::erase_if(unfinished_, [this](const std::string& id) { return tasks_.at(id).finished; });
  dropExpired(now);
}

void Gateway::dropExpired(int64_t now) {
  // Both deques are oldest first, so each sweep stops at the first entry still live, after at most
  // kSweepStep removals. Ids already gone from the map, such as quotes evicted by the cap in
  // quote(), are simply popped.
  size_t budget = kSweepStep;
  while (!quoteOrder_.empty() && budget-- > 0) {
    auto q = quotes_.find(quoteOrder_.front());
    // A quote is kept kExpiredQuoteKeepMs past its expiry so that submit() can still answer 410
    // instead of 404.
    if (q != quotes_.end() && q->second.expiresMs + kExpiredQuoteKeepMs > now) {
      break;
    }
    if (q != quotes_.end()) {
      quotes_.erase(q);
    }
    quoteOrder_.pop_front();
  }
  budget = kSweepStep;
  while (!artifactOrder_.empty() && budget-- > 0) {
    auto a = artifacts_.find(artifactOrder_.front());
    if (a != artifacts_.end() && artifactAvailable(a->second, now)) {
      break;
    }
    if (a != artifacts_.end()) {
      artifacts_.erase(a);
    }
    artifactOrder_.pop_front();
  }
}

void Gateway::settle(Task& t, const std::string& state, int64_t at) {
  // Marked first so that advance() skips this task from now on.
  t.finished = true;
  if (state == "succeeded") {
    // A success takes the credits out of both reserved_ and balance_, so available is unchanged.
    // With a balance of 1000 and a task of 100, submit leaves 1000/100/900 (balance, reserved,
    // available); success gives 900/0/900.
    reserved_ -= t.credits;
    balance_ -= t.credits;
    addLedger("charge", t.id, t.credits, at);
    // This must come before notify(), which reads the artifactId set here.
    makeArtifact(t, at);
  } else if (state == "failed" || state == "cancelled") {
    // A failure or cancellation only releases the reservation; in the example above this gives
    // 1000/0/1000.
    reserved_ -= t.credits;
    addLedger("refund", t.id, t.credits, at);
  }
  // needs_review keeps its reservation until an operator decides; the demo has no operator.
  notify(t, state, at);
}

void Gateway::notify(const Task& t, const std::string& state, int64_t at) {
  std::string message = "任务 " + t.id + " 状态为 " + state;
  if (state == "succeeded") {
    message += "，作品 " + t.artifactId + " 可用 lvg download 下载";
  } else if (state == "needs_review") {
    message += "，预留的积分在核实前保持冻结";
  } else {
    message += "，预留的 " + std::to_string(t.credits) + " 积分已退回";
  }
  // The type is "task_" plus the state, e.g. "task_failed"; each notification starts unread with
  // readMs 0.
  notifications_.push_back(
      Notification{newId("nt_"), "task_" + state, t.id, stateTitle(state), message, at, false, 0});
}

// Static and free of gateway state, so submit() can build the drawing under the lock and hand it
// to the renderer by value.
Drawing Gateway::drawingOf(const std::string& kind, const std::string& resolution, int64_t duration,
                           const std::string& seed) {
  Drawing d;
  d.kind = kind;
  d.seed = seed;
  if (kind == "image") {
    // "2k" gives 512×512; any other resolution, i.e. "1k", gives 256×256.
    d.width = d.height = resolution == "2k" ? 512 : 256;
  } else {
    // Two frames a second, so that the animation lasts as long as the video asked for.
    d.width = 192;
    d.height = 108;
    // A 10-second video gives 20 frames.
    d.frames = duration * 2;
  }
  return d;
}

// Called by the renderer once it has drawn a task's artifact: the lock is held only to
// publish what was computed without it.
void Gateway::publishDrawn(const std::string& taskId, int64_t size, std::string sha256) {
  // The lock is taken here; the next advanceAll then sees drawn and can move a success past
  // transferring.
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) {
    return;
  }
  Task& t = it->second;
  t.drawn = true;
  t.size = size;
  t.sha256 = std::move(sha256);
  // Recording when the drawing arrived means the succeeded step is never placed before it.
  t.drawnMs = nowMs();
}

// The artifact's size and digest were drawn on the renderer when the task was submitted; the
// bytes are drawn again for downloads: the same seed always gives the same bytes.
void Gateway::makeArtifact(Task& t, int64_t at) {
  // The dimensions are recomputed from the task's parameters; size and digest are copied from what
  // the renderer published.
  const Drawing d = drawingOf(t.kind, t.resolution, t.duration, t.seed);
  Artifact a;
  a.id = newId("af_");
  a.taskId = t.id;
  a.kind = t.kind;
  a.seed = t.seed;
  a.createdMs = at;
  // The artifact is kept for seven days after the task's success time.
  a.expiresMs = at + kRetentionMs;
  a.width = d.width;
  a.height = d.height;
  a.frames = d.frames;
  // A video is delivered as an animated PNG.
  a.mediaType = t.kind == "image" ? "image/png" : "image/apng";
  a.size = t.size;
  a.sha256 = t.sha256;
  t.artifactId = a.id;
  artifactOrder_.push_back(a.id);
  artifacts_.emplace(a.id, std::move(a));
}

std::string Gateway::taskDocument(const Task& t) const {
  json::Writer w;
  // The state is the last history entry; updated_at below uses that entry's time.
  const std::string state = currentState(t);
  w.beginObject();
  w.field("id", t.id).field("state", state).field("quote_id", t.quoteId);
  w.field("model", t.model).field("kind", t.kind);
  // Parameters that do not apply to the model's kind (empty resolution, zero duration) are left
  // out.
  if (!t.resolution.empty()) {
    w.field("resolution", t.resolution);
  }
  if (t.duration != 0) {
    w.field("duration", t.duration);
  }
  w.field("credits", t.credits);
  w.field("created_at", timestamp(t.createdMs));
  w.field("updated_at", timestamp(t.history.back().second));
  w.key("history").beginArray();
  for (const auto& [s, at] : t.history) {
    w.beginObject().field("state", s).field("at", timestamp(at)).endObject();
  }
  w.endArray();
  if (state == "succeeded") {
    // Past the retention period the artifact is gone and the list is empty.
    w.key("artifacts").beginArray();
    // The artifact may already have been swept away by dropExpired.
    if (auto it = artifacts_.find(t.artifactId); it != artifacts_.end()) {
      const Artifact& a = it->second;
      w.beginObject();
      w.field("id", a.id).field("kind", a.kind).field("media_type", a.mediaType);
      w.field("size", a.size).field("sha256", a.sha256);
      w.endObject();
    }
    w.endArray();
  } else if (state == "failed") {
    w.key("failure").beginObject();
    w.field("code", "simulated_failure")
        .field("message", "模拟执行器按提示词中的 [fail] 使任务失败");
    w.endObject();
  } else if (state == "needs_review") {
    w.field("review_reason", "模拟执行器按提示词中的 [review] 要求人工核实");
  }
  w.endObject();
  return w.str();
}

// available is balance minus the credits reserved by unsettled and needs_review tasks.
Reply Gateway::me() {
  std::lock_guard lock(mu_);
  advanceAll(nowMs());
  json::Writer w;
  w.beginObject();
  w.field("user", "demo-user").field("display_name", "演示用户");
  w.field("credits", balance_).field("reserved", reserved_);
  w.field("available", balance_ - reserved_);
  w.field("mode", "demo").field("service", "ok");
  w.field("retention_days", static_cast<int64_t>(kRetentionMs / (24 * 3600 * 1000)));
  w.endObject();
  return dataReply(200, w.str());
}

// No lock is needed because only the immutable model table is read.
Reply Gateway::models() {
  json::Writer w;
  w.beginObject().key("models").beginArray();
  for (const auto& m : modelTable()) {
    w.beginObject().field("id", m.id).field("name", m.name).field("kind", m.kind);
    w.field("simulated", true);
    // Image models list their resolutions and video models their durations, both in table order.
    w.key(m.kind == "image" ? "resolutions" : "durations").beginArray();
    for (const auto& p : m.prices) {
      m.kind == "image" ? w.string(p.resolution) : w.number(p.duration);
    }
    w.endArray();
    w.key("prices").beginArray();
    for (const auto& p : m.prices) {
      w.beginObject();
      m.kind == "image" ? w.field("resolution", p.resolution) : w.field("duration", p.duration);
      w.field("credits", p.credits).endObject();
    }
    w.endArray().endObject();
  }
  w.endArray().endObject();
  return dataReply(200, w.str());
}

// All parsing and validation happens before the lock is taken; only the asset check and the stores
// need it.
Reply Gateway::quote(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->isObject()) {
    return errorReply(400, "invalid_request", "请求体必须是 JSON 对象");
  }
  const json::Value* model = doc->find("model");
  const json::Value* prompt = doc->find("prompt");
  const json::Value* resolution = doc->find("resolution");
  const json::Value* duration = doc->find("duration");
  const json::Value* assets = doc->find("asset_ids");
  if (!model || model->type != json::Value::Type::kString || model->text.empty()) {
    return errorReply(400, "invalid_request", "缺少 model");
  }
  const Model* m = findModel(model->text);
  if (!m) {
    return errorReply(400, "invalid_request", "未知模型 " + model->text + "，请用 lvg models 查看");
  }
  if (!prompt || prompt->type != json::Value::Type::kString) {
    return errorReply(400, "invalid_request", "缺少 prompt");
  }
  // The length is counted in code points rather than bytes, so 4000 CJK characters are accepted.
  const size_t chars = json::countCodePoints(prompt->text);
  if (chars < 1 || chars > kMaxPromptChars) {
    return errorReply(400, "invalid_request",
                      "提示词长度须为 1..4000 个字符（当前 " + std::to_string(chars) + " 个）");
  }
  std::string res;
  if (resolution && resolution->type != json::Value::Type::kNull) {
    if (resolution->type != json::Value::Type::kString) {
      return errorReply(400, "invalid_request", "resolution 必须是字符串");
    }
    res = resolution->text;
  }
  int64_t secs = 0;
  if (duration && duration->type != json::Value::Type::kNull) {
    auto d = duration->integer();
    if (!d) {
      return errorReply(400, "invalid_request", "duration 必须是整数");
    }
    secs = *d;
  }
  const Price* price = nullptr;
  std::string allowed;
  for (const auto& p : m->prices) {
    // Image models need a matching resolution and no duration; video models need a matching
    // duration and no resolution. For demo-video, duration 10 with no resolution prices at 180,
    // while duration 7 fails with the allowed list.
    if (m->kind == "image" ? p.resolution == res && secs == 0 : p.duration == secs && res.empty()) {
      price = &p;
    }
    // The loop keeps running after a match because the error message lists every allowed value.
    allowed += (allowed.empty() ? "" : "、") +
               (m->kind == "image" ? p.resolution : std::to_string(p.duration) + " 秒");
  }
  if (!price) {
    return errorReply(
        400, "invalid_request",
        m->kind == "image"
            ? "模型 " + m->id + " 需要 resolution，可选 " + allowed + "，不接受 duration"
            : "模型 " + m->id + " 需要 duration，可选 " + allowed + "，不接受 resolution");
  }
  std::vector<std::string> assetIds;
  if (assets && assets->type != json::Value::Type::kNull) {
    if (assets->type != json::Value::Type::kArray) {
      return errorReply(400, "invalid_request", "asset_ids 必须是字符串数组");
    }
    for (const auto& a : assets->items) {
      if (a.type != json::Value::Type::kString) {
        return errorReply(400, "invalid_request", "asset_ids 必须是字符串数组");
      }
      assetIds.push_back(a.text);
    }
  }

  std::lock_guard lock(mu_);
  // Assets are checked under the lock because upload() adds and evicts them concurrently.
  for (const auto& id : assetIds) {
    if (!assets_.count(id)) {
      return errorReply(404, "not_found", "素材 " + id + " 不存在");
    }
  }
  const int64_t now = nowMs();
  Quote q;
  q.id = newId("qt_");
  q.model = m->id;
  q.kind = m->kind;
  q.resolution = res;
  q.duration = secs;
  // The seed is the raw 32-byte digest of model, resolution, duration and prompt joined by
  // newlines, so identical requests draw identical artifacts; asset ids do not enter it.
  q.seed = sha256(q.model + "\n" + q.resolution + "\n" + std::to_string(q.duration) + "\n" +
                  prompt->text);
  if (prompt->text.find(kFailMarker) != std::string::npos) {
    q.outcome = Outcome::kFail;
  } else if (prompt->text.find(kReviewMarker) != std::string::npos) {
    q.outcome = Outcome::kReview;
  }
  q.credits = price->credits;
  q.createdMs = now;
  // With the default quoteTtlS of 600, the quote expires 600,000 ms after creation.
  q.expiresMs = now + options_.quoteTtlS * 1000;

  // The response is written before the quote is stored, because q is moved into the map
  // afterwards.
  json::Writer w;
  w.beginObject();
  w.field("id", q.id).field("model", q.model).field("kind", q.kind);
  if (!q.resolution.empty()) {
    w.field("resolution", q.resolution);
  }
  if (q.duration != 0) {
    w.field("duration", q.duration);
  }
  w.field("prompt_chars", static_cast<int64_t>(chars));
  w.key("asset_ids").beginArray();
  for (const auto& id : assetIds) {
    w.string(id);
  }
  w.endArray();
  w.field("credits", q.credits);
  w.field("created_at", timestamp(q.createdMs)).field("expires_at", timestamp(q.expiresMs));
  w.endObject();
  dropExpired(now);
  // A bounded store: past the cap the oldest quote is forgotten (a later submission of it is
  // answered not_found).
  while (quoteOrder_.size() >= options_.maxQuotes && !quoteOrder_.empty()) {
    quotes_.erase(quoteOrder_.front());
    quoteOrder_.pop_front();
  }
  quoteOrder_.push_back(q.id);
  quotes_.emplace(q.id, std::move(q));
  return dataReply(201, w.str());
}

Reply Gateway::submit(const std::optional<std::string>& idempotencyKey, std::string_view body) {
  // Header and body are checked before the lock is taken.
  if (!idempotencyKey) {
    return errorReply(400, "invalid_request", "缺少 Idempotency-Key 请求头");
  }
  if (!validIdempotencyKey(*idempotencyKey)) {
    return errorReply(400, "invalid_request", "Idempotency-Key 必须是 8..128 个可见 ASCII 字符");
  }
  auto doc = json::parse(body);
  if (!doc || !doc->isObject()) {
    return errorReply(400, "invalid_request", "请求体必须是 JSON 对象");
  }
  const json::Value* quoteId = doc->find("quote_id");
  if (!quoteId || quoteId->type != json::Value::Type::kString || quoteId->text.empty()) {
    return errorReply(400, "invalid_request", "缺少 quote_id");
  }

  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  advanceAll(now);
  // The replay check comes before the quote lookup, so resending the same key and quote returns
  // the same task even after the quote has expired or been evicted.
  if (auto it = idempotency_.find(*idempotencyKey); it != idempotency_.end()) {
    const Task& t = tasks_.at(it->second);
    if (t.quoteId != quoteId->text) {
      return errorReply(409, "idempotency_conflict",
                        "该 Idempotency-Key 已用于另一个报价的提交（任务 " + t.id + "）");
    }
    return dataReply(200, taskDocument(t));
  }
  auto q = quotes_.find(quoteId->text);
  if (q == quotes_.end()) {
    return errorReply(404, "not_found", "报价 " + quoteId->text + " 不存在");
  }
  if (now >= q->second.expiresMs) {
    return errorReply(410, "quote_expired", "报价已过期，请重新获取报价");
  }
  // Each quote backs at most one task; a second key for it is refused.
  if (!q->second.usedBy.empty()) {
    return errorReply(409, "quote_already_used",
                      "该报价已用另一个 Idempotency-Key 提交；同一次提交请沿用原来的 Key");
  }
  const int64_t price = q->second.credits;
  // The price must fit in the available credits, i.e. balance minus reserved.
  if (balance_ - reserved_ < price) {
    return errorReply(402, "insufficient_credits",
                      "积分不足：需要 " + std::to_string(price) + "，可用 " +
                          std::to_string(balance_ - reserved_));
  }
  q->second.usedBy = *idempotencyKey;
  Task t;
  t.id = newId("tk_");
  t.quoteId = q->second.id;
  t.model = q->second.model;
  t.kind = q->second.kind;
  t.resolution = q->second.resolution;
  t.duration = q->second.duration;
  t.seed = q->second.seed;
  t.outcome = q->second.outcome;
  t.credits = price;
  t.createdMs = now;
  t.history.emplace_back("queued", now);
  reserved_ += price;
  addLedger("reserve", t.id, price, now);
  idempotency_.emplace(*idempotencyKey, t.id);
  unfinished_.push_back(t.id);
  // Only tasks meant to succeed need a size and digest, so only they get a render job.
  if (t.outcome == Outcome::kSucceed) {
    // Size and digest are drawn off the request threads and without the lock.
    renderer_.post(
        [this, id = t.id, d = drawingOf(t.kind, t.resolution, t.duration, t.seed)](bool cancelled) {
          // When the renderer reports the job cancelled, nothing is published.
          if (!cancelled) {
            const std::string bytes = renderer_.render(d);
            publishDrawn(id, static_cast<int64_t>(bytes.size()), sha256Hex(bytes));
          }
        });
  }
  auto [it, inserted] = tasks_.emplace(t.id, std::move(t));
  return dataReply(201, taskDocument(it->second));
}

Reply Gateway::task(const std::string& id) {
  std::lock_guard lock(mu_);
  advanceAll(nowMs());
  auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    return errorReply(404, "not_found", "任务 " + id + " 不存在");
  }
  return dataReply(200, taskDocument(it->second));
}

Reply Gateway::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  // The state is brought up to date first, so only a task still queued can be cancelled, which
  // means within stepMs of its creation.
  advanceAll(now);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) {
    return errorReply(404, "not_found", "任务 " + id + " 不存在");
  }
  Task& t = it->second;
  const std::string state = currentState(t);
  if (state != "queued") {
    return errorReply(409, "not_cancellable", "任务处于 " + state + " 状态，只能取消排队中的任务");
  }
  // Appended before settling, so currentState reports cancelled and the refund is recorded.
  t.history.emplace_back("cancelled", now);
  settle(t, "cancelled", now);
  // settle() already marks the task finished; removing it here keeps unfinished_ limited to
  // unsettled tasks.
  std::erase(unfinished_, t.id);
  return dataReply(200, taskDocument(t));
}

template <class T, class F>
Reply Gateway::listPage(const Page& page, const std::vector<T>& items, F&& write) {
  int64_t limit = kDefaultLimit;
  int64_t offset = 0;
  if (page.limit) {
    // limit accepts up to 9 digits and is capped at 100, so 0 gives an empty page that still
    // reports total.
    auto v = parseDecimal(*page.limit, 9);
    if (!v) {
      return errorReply(400, "invalid_request", "limit 必须是非负整数");
    }
    limit = std::min(*v, kMaxLimit);
  }
  if (page.offset) {
    // offset is uncapped, but 9 digits keep offset + limit far below the int64 range.
    auto v = parseDecimal(*page.offset, 9);
    if (!v) {
      return errorReply(400, "invalid_request", "offset 必须是非负整数");
    }
    offset = *v;
  }
  json::Writer w;
  w.beginObject().key("items").beginArray();
  // Newest first.
  const int64_t total = static_cast<int64_t>(items.size());
  for (int64_t i = offset; i < total && i < offset + limit; ++i) {
    // Counting from the end gives newest first: with 5 items, offset 1 and limit 2, items[3] and
    // items[2] are written.
    write(w, items[static_cast<size_t>(total - 1 - i)]);
  }
  w.endArray();
  w.field("total", total).field("limit", limit).field("offset", offset);
  w.endObject();
  return dataReply(200, w.str());
}

Reply Gateway::ledger(const Page& page) {
  std::lock_guard lock(mu_);
  advanceAll(nowMs());
  // The ledger only grows by appending, so listPage's reverse order shows the latest movements
  // first.
  return listPage(page, ledger_, [](json::Writer& w, const LedgerEntry& e) {
    w.beginObject().field("id", e.id).field("type", e.type);
    if (!e.taskId.empty()) {
      w.field("task_id", e.taskId);
    }
    // credits: the amount concerned; balance, reserved and available: the account after it.
    w.field("credits", e.amount).field("balance", e.balance).field("reserved", e.reserved);
    w.field("available", e.balance - e.reserved);
    w.field("at", timestamp(e.atMs)).endObject();
  });
}

Reply Gateway::files(const Page& page) {
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  advanceAll(now);
  // artifactOrder_ can still hold expired artifacts that the bounded sweep has not reached, so
  // each one is filtered by availability; the pointers stay valid while the lock is held.
  std::vector<const Artifact*> kept;
  for (const auto& id : artifactOrder_) {
    const Artifact& a = artifacts_.at(id);
    if (artifactAvailable(a, now)) {
      kept.push_back(&a);
    }
  }
  return listPage(page, kept, [](json::Writer& w, const Artifact* a) {
    w.beginObject().field("id", a->id).field("task_id", a->taskId).field("kind", a->kind);
    w.field("media_type", a->mediaType).field("size", a->size);
    w.field("sha256", a->sha256).field("width", static_cast<int64_t>(a->width));
    w.field("height", static_cast<int64_t>(a->height));
    if (a->kind == "video") {
      w.field("frames", a->frames);
    }
    w.field("created_at", timestamp(a->createdMs)).field("expires_at", timestamp(a->expiresMs));
    w.endObject();
  });
}

Reply Gateway::notifications(const Page& page) {
  std::lock_guard lock(mu_);
  advanceAll(nowMs());
  return listPage(page, notifications_, [](json::Writer& w, const Notification& n) {
    w.beginObject().field("id", n.id).field("type", n.type).field("task_id", n.taskId);
    w.field("title", n.title).field("message", n.message).field("read", n.read);
    w.field("created_at", timestamp(n.atMs));
    if (n.read) {
      w.field("read_at", timestamp(n.readMs));
    }
    w.endObject();
  });
}

Reply Gateway::readNotification(const std::string& id) {
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  advanceAll(now);
  // Reading is idempotent: a second call keeps the first readMs and answers the same way.
  for (auto& n : notifications_) {
    if (n.id == id) {
      if (!n.read) {
        n.read = true;
        n.readMs = now;
      }
      json::Writer w;
      w.beginObject().field("id", n.id).field("read", true);
      w.field("read_at", timestamp(n.readMs)).endObject();
      return dataReply(200, w.str());
    }
  }
  return errorReply(404, "not_found", "通知 " + id + " 不存在");
}

Reply Gateway::upload(const std::string& filename, const std::string& bytes) {
  std::string mediaType;
  // The PNG signature and the JPEG start-of-image marker are checked; input shorter than a
  // signature compares unequal and is rejected.
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    mediaType = "image/png";
  } else if (bytes.compare(0, 3, "\xff\xd8\xff") == 0) {
    mediaType = "image/jpeg";
  } else {
    return errorReply(415, "unsupported_media_type", "只接受 PNG 或 JPEG 图片");
  }
  Asset a;
  a.id = newId("as_");
  a.filename = filename;
  a.mediaType = mediaType;
  a.size = static_cast<int64_t>(bytes.size());
  // The digest is computed before the lock is taken, so large uploads do not hold up other
  // requests.
  a.sha256 = sha256Hex(bytes);
  a.createdMs = nowMs();
  json::Writer w;
  w.beginObject().field("id", a.id).field("filename", a.filename);
  w.field("media_type", a.mediaType).field("size", a.size).field("sha256", a.sha256);
  w.field("created_at", timestamp(a.createdMs)).endObject();
  std::lock_guard lock(mu_);
  assetOrder_.push_back(a.id);
  assets_.emplace(a.id, std::move(a));
  // The asset is inserted first, then the oldest is evicted once the count exceeds kMaxAssets.
  if (assetOrder_.size() > kMaxAssets) {
    assets_.erase(assetOrder_.front());
    assetOrder_.pop_front();
  }
  return dataReply(201, w.str());
}

Reply Gateway::downloadLink(const std::string& id) {
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  advanceAll(now);
  auto it = artifacts_.find(id);
  if (it == artifacts_.end() || !artifactAvailable(it->second, now)) {
    return errorReply(404, "not_found", "作品 " + id + " 不存在或已过保留期");
  }
  const Artifact& a = it->second;
  // exp is in Unix seconds: at 1000 s with linkTtlS 300 it is "1300", and the signature covers id
  // and exp joined by a newline.
  const std::string exp = std::to_string(now / 1000 + options_.linkTtlS);
  // The secret is drawn in the constructor, so links stop verifying once the process is restarted.
  const std::string sig = hmacSha256Hex(linkSecret_, a.id + "\n" + exp);
  json::Writer w;
  w.beginObject();
  w.field("url", "/v1/files/" + a.id + "/content?exp=" + exp + "&sig=" + sig);
  w.field("expires_at", timestamp(std::stoll(exp) * 1000));
  w.key("artifact").beginObject();
  w.field("id", a.id).field("sha256", a.sha256).field("size", a.size);
  w.field("media_type", a.mediaType);
  w.endObject().endObject();
  return dataReply(200, w.str());
}

// The signature is checked before the lock is taken, since linkSecret_ is const. An altered exp
// fails the signature, so it gets 403 rather than an expiry answer. On success error keeps its
// default status 200, and the caller draws the bytes from the returned Drawing.
Download Gateway::content(const std::string& id, const std::optional<std::string>& exp,
                          const std::optional<std::string>& sig) {
  Download d;
  if (!exp || !sig) {
    d.error = errorReply(403, "link_invalid", "下载链接无效");
    return d;
  }
  const std::string expected = hmacSha256Hex(linkSecret_, id + "\n" + *exp);
  if (!equalConstantTime(expected, *sig)) {
    d.error = errorReply(403, "link_invalid", "下载链接无效");
    return d;
  }
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  // A signed exp was produced by downloadLink and parses; anything unparsable would become 0 and
  // count as expired.
  auto expSecs = parseDecimal(*exp, 15).value_or(0);
  if (now >= expSecs * 1000) {
    d.error = errorReply(410, "link_expired", "下载链接已过期，请重新获取");
    return d;
  }
  advanceAll(now);
  auto it = artifacts_.find(id);
  if (it == artifacts_.end() || !artifactAvailable(it->second, now)) {
    d.error = errorReply(404, "not_found", "作品不存在或已过保留期");
    return d;
  }
  const Artifact& a = it->second;
  d.artifactId = a.id;
  d.mediaType = a.mediaType;
  d.drawing = Drawing{a.kind, a.seed, a.width, a.height, a.frames};
  return d;
}

// Leading signs, spaces and any other non-digit are rejected. Callers pass 9 or 15 digits, well
// under the 18 that always fit in int64.
std::optional<int64_t> parseDecimal(const std::string& s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) {
    return std::nullopt;
  }
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace lvg::demo
