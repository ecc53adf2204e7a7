#include "mcp/server.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp/message.h"
#include "util/json.h"
#include "util/json_record.h"

namespace lvg::mcp {
namespace {

namespace json = util::json;
using Clock = std::chrono::steady_clock;

// How long a tool waits for the host's list of roots.
constexpr std::chrono::seconds kRootsWait{10};
// How long the end of the session waits for running calls to see their cancellation.
constexpr std::chrono::milliseconds kDrainWait{900};

std::string jsonString(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

// The elements of an array value, in order; false when `v` is not an array.
bool arrayElements(const json::Value& v, std::vector<json::Value>& out) {
  if (v.type != json::Type::kArray) {
    return false;
  }
  size_t pos = 1;
  for (;;) {
    while (pos < v.raw.size() &&
           (v.raw[pos] == ' ' || v.raw[pos] == '\t' || v.raw[pos] == '\n' || v.raw[pos] == '\r')) {
      ++pos;
    }
    if (pos >= v.raw.size() || v.raw[pos] == ']') {
      return true;
    }
    auto element = json::parseValue(v.raw, pos);
    if (!element) {
      return false;
    }
    out.push_back(*element);
    while (pos < v.raw.size() && v.raw[pos] != ',' && v.raw[pos] != ']') {
      ++pos;
    }
    if (pos < v.raw.size() && v.raw[pos] == ',') {
      ++pos;
    }
  }
}

std::optional<std::string> textValue(const json::Value& v) {
  if (v.type != json::Type::kString) {
    return std::nullopt;
  }
  std::string text = json::decodeString(v.raw);
  // A NUL would cut a path or an ID short where the system reads it.
  if (text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

const char* typeName(ArgType type) {
  switch (type) {
    case ArgType::kString:
      return "字符串";
    case ArgType::kInteger:
      return "整数";
    case ArgType::kStringArray:
      return "字符串数组";
  }
  return "";
}

std::string inputSchema(std::span<const ArgSpec> args) {
  std::string out = R"({"type":"object","properties":{)";
  std::string required;
  bool first = true;
  for (const ArgSpec& a : args) {
    out += first ? "" : ",";
    first = false;
    out += jsonString(a.name) + ":{";
    switch (a.type) {
      case ArgType::kString:
        out += R"("type":"string")";
        break;
      case ArgType::kInteger:
        out += R"("type":"integer")";
        break;
      case ArgType::kStringArray:
        out += R"("type":"array","items":{"type":"string"})";
        break;
    }
    if (a.minimum) {
      out += R"(,"minimum":)" + std::to_string(*a.minimum);
    }
    out += R"(,"description":)" + jsonString(a.description) + "}";
    if (a.required) {
      required += (required.empty() ? "" : ",") + jsonString(a.name);
    }
  }
  out += "}";
  if (!required.empty()) {
    out += R"(,"required":[)" + required + "]";
  }
  out += R"(,"additionalProperties":false})";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Arguments

const Arguments::Value* Arguments::find(std::string_view name) const {
  for (const Value& v : values_) {
    if (v.name == name) {
      return &v;
    }
  }
  return nullptr;
}

bool Arguments::has(std::string_view name) const { return find(name) != nullptr; }

std::string Arguments::text(std::string_view name) const {
  const Value* v = find(name);
  return v ? v->text : std::string();
}

int64_t Arguments::integer(std::string_view name) const {
  const Value* v = find(name);
  return v ? v->integer : 0;
}

std::vector<std::string> Arguments::texts(std::string_view name) const {
  const Value* v = find(name);
  return v ? v->texts : std::vector<std::string>();
}

// ---------------------------------------------------------------------------------------------
// The session

struct Call;

struct Server::State {
  State(ServerInfo i, std::span<const Tool> t, int input, util::Writer& o, util::Writer& l,
        const util::Cancel& s)
      : info(i), tools(t), in(input), out(o), log(l), shutdown(s) {}

  ServerInfo info;
  std::span<const Tool> tools;
  int in;
  util::Writer& out;
  util::Writer& log;
  const util::Cancel& shutdown;
  // Ends the session from inside (a write to the host failed).
  util::Cancel stop;

  std::mutex writeMu;
  std::mutex mu;  // everything below
  bool initialized = false;
  std::string version;
  bool hostRoots = false;
  // The host's roots: a request is sent for every change the host announces; only the answer to
  // the newest one is taken.
  uint64_t rootsGeneration = 0;
  uint64_t rootsAnswered = 0;  // the generation of `roots`, 0 before the first answer
  bool rootsFailed = false;
  std::optional<std::vector<std::string>> roots;
  std::map<std::string, uint64_t> rootsRequests;  // id key -> generation
  std::condition_variable rootsCv;
  uint64_t nextRequestId = 1;

  std::map<std::string, std::shared_ptr<Call>> inFlight;  // by id key, queued or running
  std::deque<std::shared_ptr<Call>> queue;
  std::condition_variable queueCv;
  std::condition_variable doneCv;
  size_t running = 0;
  bool stopping = false;
  std::vector<std::thread> workers;

  void send(const std::string& message);
  void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(writeMu);
    log.write("lvg-mcp: " + line + "\n");
  }
  void handleLine(std::string_view line);
  void handleRequest(const Message& m);
  void handleNotification(const Message& m);
  void handleResponse(const Message& m);
  void initialize(const Message& m);
  void callTool(const Message& m);
  void requestRoots();  // with mu held
  void worker();
  std::string toolsList() const;
};

struct Call : CallContext {
  Call(Server::State& s, std::string i, std::string k, const Tool& t)
      : state(s), id(std::move(i)), key(std::move(k)), tool(t) {}

  const util::Cancel& cancel() const override { return cancelled; }
  void progress(std::string_view message) override;
  std::optional<std::vector<std::string>> roots() override;

  Server::State& state;
  std::string id;
  std::string key;
  const Tool& tool;
  Arguments args;
  std::optional<std::string> progressToken;
  int64_t progressCount = 0;
  util::Cancel cancelled;
};

void Server::State::send(const std::string& message) {
  std::lock_guard<std::mutex> lock(writeMu);
  if (stop.cancelled()) {
    return;
  }
  out.write(message + "\n");
  if (out.writeError() != 0) {
    // The host has gone: nothing more can reach it.
    stop.cancel();
  }
}

void Call::progress(std::string_view message) {
  if (!progressToken || cancelled.cancelled()) {
    return;
  }
  ++progressCount;
  std::string params = R"({"progressToken":)" + *progressToken + R"(,"progress":)" +
                       std::to_string(progressCount) + R"(,"message":)" + jsonString(message) + "}";
  state.send(notificationMessage("notifications/progress", params));
}

std::optional<std::vector<std::string>> Call::roots() {
  std::unique_lock<std::mutex> lock(state.mu);
  if (!state.hostRoots) {
    return std::nullopt;
  }
  if (state.rootsAnswered == 0 && state.rootsRequests.empty()) {
    state.requestRoots();
  }
  const auto end = Clock::now() + kRootsWait;
  while (state.rootsAnswered != state.rootsGeneration || state.rootsAnswered == 0) {
    if (cancelled.cancelled() || state.stopping || Clock::now() >= end) {
      // A host that has roots but does not tell them allows nothing.
      return std::vector<std::string>{};
    }
    // Woken by an answer; the short period notices a cancellation soon enough.
    state.rootsCv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return state.roots;
}

void Server::State::requestRoots() {
  const uint64_t generation = ++rootsGeneration;
  const std::string id = jsonString("lvg-roots-" + std::to_string(nextRequestId++));
  rootsRequests[idKey(id)] = generation;
  send(requestMessage(id, "roots/list", "{}"));
}

std::string Server::State::toolsList() const {
  std::string out = R"({"tools":[)";
  bool first = true;
  for (const Tool& t : tools) {
    out += first ? "" : ",";
    first = false;
    out += R"({"name":)" + jsonString(t.name) + R"(,"title":)" + jsonString(t.title) +
           R"(,"description":)" + jsonString(t.description) + R"(,"inputSchema":)" +
           inputSchema(t.args) + R"(,"outputSchema":)" + std::string(t.outputSchema) +
           R"(,"annotations":{"title":)" + jsonString(t.title) + R"(,"readOnlyHint":)" +
           (t.readOnly ? "true" : "false") + R"(,"destructiveHint":false,"idempotentHint":)" +
           (t.idempotent ? "true" : "false") + R"(,"openWorldHint":true}})";
  }
  return out + "]}";
}

void Server::State::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    return;
  }
  Refusal refusal{ErrorCode::kParseError, ""};
  auto m = parseMessage(line, refusal);
  if (!m) {
    if (refusal.answer) {
      send(errorMessage(refusal.id, refusal.code, refusal.message));
    }
    return;
  }
  switch (m->kind) {
    case Message::Kind::kRequest:
      handleRequest(*m);
      return;
    case Message::Kind::kNotification:
      handleNotification(*m);
      return;
    case Message::Kind::kResponse:
      handleResponse(*m);
      return;
  }
}

void Server::State::handleRequest(const Message& m) {
  if (m.method == "ping") {
    send(resultMessage(m.id, "{}"));
    return;
  }
  if (m.method == "initialize") {
    initialize(m);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!initialized) {
      send(errorMessage(m.id, ErrorCode::kInvalidRequest,
                        "Invalid request: the session is not initialized (send initialize first)"));
      return;
    }
  }
  if (m.method == "tools/list") {
    send(resultMessage(m.id, toolsList()));
    return;
  }
  if (m.method == "tools/call") {
    callTool(m);
    return;
  }
  send(errorMessage(m.id, ErrorCode::kMethodNotFound, "Method not found: " + m.method));
}

void Server::State::initialize(const Message& m) {
  std::string requested;
  bool roots = false;
  bool ok = json::Fields()
                .text("protocolversion", &requested)
                .custom("capabilities",
                        [&roots](const json::Value& v) {
                          if (v.type != json::Type::kObject) {
                            return v.type == json::Type::kNull;
                          }
                          json::forEachMember(
                              v, [&roots](const std::string& name, const json::Value& value) {
                                if (name == "roots" && value.type == json::Type::kObject) {
                                  roots = true;
                                }
                              });
                          return true;
                        })
                .decode(m.params);
  if (!ok || requested.empty()) {
    send(errorMessage(m.id, ErrorCode::kInvalidParams,
                      "Invalid params: initialize needs \"protocolVersion\" and \"capabilities\""));
    return;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (initialized) {
    send(errorMessage(m.id, ErrorCode::kInvalidRequest,
                      "Invalid request: the session is already initialized"));
    return;
  }
  // The version the host asked for when the server speaks it, else the newest one.
  version = std::string(kProtocolVersions[0]);
  for (std::string_view v : kProtocolVersions) {
    if (v == requested) {
      version = requested;
    }
  }
  hostRoots = roots;
  initialized = true;
  std::string result = R"({"protocolVersion":)" + jsonString(version) +
                       R"(,"capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":)" +
                       jsonString(info.name) + R"(,"version":)" + jsonString(info.version) + "}";
  if (!info.instructions.empty()) {
    result += R"(,"instructions":)" + jsonString(info.instructions);
  }
  send(resultMessage(m.id, result + "}"));
}

void Server::State::handleNotification(const Message& m) {
  if (m.method == "notifications/initialized" || m.method == "notifications/roots/list_changed") {
    std::lock_guard<std::mutex> lock(mu);
    if (hostRoots && initialized) {
      requestRoots();
    }
    return;
  }
  if (m.method == "notifications/cancelled") {
    std::optional<std::string_view> requestId;
    if (!json::Fields().raw("requestid", &requestId).decode(m.params) || !requestId) {
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    auto it = inFlight.find(idKey(*requestId));
    if (it == inFlight.end()) {
      return;
    }
    std::shared_ptr<Call> call = it->second;
    call->cancelled.cancel();
    // A call still waiting for its turn never starts.
    for (auto q = queue.begin(); q != queue.end(); ++q) {
      if (q->get() == call.get()) {
        queue.erase(q);
        inFlight.erase(it);
        break;
      }
    }
    return;
  }
  // Other notifications need nothing from this server.
}

void Server::State::handleResponse(const Message& m) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = rootsRequests.find(idKey(m.id));
  if (it == rootsRequests.end()) {
    return;
  }
  const uint64_t generation = it->second;
  rootsRequests.erase(it);
  if (generation != rootsGeneration) {
    return;  // an answer overtaken by a newer change
  }
  std::vector<std::string> uris;
  bool ok = !m.error.has_value();
  if (ok) {
    ok = json::Fields()
             .custom("roots",
                     [&uris](const json::Value& v) {
                       std::vector<json::Value> elements;
                       if (!arrayElements(v, elements)) {
                         return false;
                       }
                       for (const json::Value& e : elements) {
                         std::string uri;
                         if (!json::Fields().text("uri", &uri).decode(e)) {
                           return false;
                         }
                         uris.push_back(std::move(uri));
                       }
                       return true;
                     })
             .decode(m.params);
  }
  if (!ok) {
    logLine("the host's answer to roots/list is unusable; no file is reached until it changes");
    roots = std::vector<std::string>{};
    rootsFailed = true;
  } else {
    rootsFailed = false;
    roots = uris.empty() ? std::nullopt : std::optional(std::move(uris));
  }
  rootsAnswered = generation;
  rootsCv.notify_all();
}

void Server::State::callTool(const Message& m) {
  std::string name;
  std::optional<std::string_view> arguments;
  std::optional<std::string_view> progressToken;
  bool ok = json::Fields()
                .text("name", &name)
                .raw("arguments", &arguments)
                .custom("_meta",
                        [&progressToken](const json::Value& v) {
                          json::Fields().raw("progresstoken", &progressToken).decode(v);
                          return true;
                        })
                .decode(m.params);
  if (!ok || name.empty()) {
    send(errorMessage(m.id, ErrorCode::kInvalidParams,
                      "Invalid params: tools/call needs the tool's \"name\""));
    return;
  }
  const Tool* tool = nullptr;
  for (const Tool& t : tools) {
    if (t.name == name) {
      tool = &t;
    }
  }
  if (!tool) {
    send(errorMessage(m.id, ErrorCode::kInvalidParams, "Unknown tool: " + name));
    return;
  }
  auto call = std::make_shared<Call>(*this, m.id, idKey(m.id), *tool);
  if (progressToken) {
    auto token = json::parseExact(*progressToken);
    if (token && (token->type == json::Type::kString || token->type == json::Type::kNumber)) {
      call->progressToken = std::string(*progressToken);
    }
  }

  // The arguments against the tool's declaration.
  std::string problem;
  std::vector<bool> seen(tool->args.size(), false);
  auto value = arguments ? json::parseExact(*arguments) : std::nullopt;
  if (arguments && value->type != json::Type::kObject && value->type != json::Type::kNull) {
    problem = "arguments 必须是对象";
  } else if (value && value->type == json::Type::kObject) {
    json::forEachMember(*value, [&](const std::string& argName, const json::Value& v) {
      if (!problem.empty()) {
        return;
      }
      size_t i = 0;
      while (i < tool->args.size() && tool->args[i].name != argName) {
        ++i;
      }
      if (i == tool->args.size()) {
        problem = "未知参数 " + jsonString(argName);
        return;
      }
      const ArgSpec& declared = tool->args[i];
      seen[i] = true;
      Arguments::Value parsed{argName, {}, 0, {}};
      bool good = false;
      switch (declared.type) {
        case ArgType::kString:
          if (auto text = textValue(v)) {
            parsed.text = std::move(*text);
            good = true;
          }
          break;
        case ArgType::kInteger:
          good = v.type == json::Type::kNumber && json::toInt64(v.raw, parsed.integer);
          break;
        case ArgType::kStringArray: {
          std::vector<json::Value> elements;
          good = arrayElements(v, elements);
          for (const json::Value& e : elements) {
            auto text = textValue(e);
            good = good && text.has_value();
            if (text) {
              parsed.texts.push_back(std::move(*text));
            }
          }
          break;
        }
      }
      if (!good) {
        problem = "参数 " + argName + " 必须是" + typeName(declared.type);
        if (declared.type != ArgType::kInteger) {
          problem += "（不含 NUL 字符）";
        }
        return;
      }
      call->args.values_.push_back(std::move(parsed));
    });
  }
  for (size_t i = 0; problem.empty() && i < tool->args.size(); ++i) {
    if (tool->args[i].required && !seen[i]) {
      problem = "缺少必填参数 " + std::string(tool->args[i].name);
    }
  }

  std::lock_guard<std::mutex> lock(mu);
  if (!problem.empty()) {
    // Since 2025-11-25 a tool's input errors are tool results the host's model can read and
    // correct; before, they were protocol errors.
    if (version == kProtocolVersions[0]) {
      std::string text = "lvg 参数错误: " + problem;
      send(resultMessage(m.id, R"({"content":[{"type":"text","text":)" + jsonString(text) +
                                   R"(}],"isError":true})"));
    } else {
      send(errorMessage(m.id, ErrorCode::kInvalidParams, "Invalid params: " + problem));
    }
    return;
  }
  if (inFlight.contains(call->key)) {
    send(errorMessage(m.id, ErrorCode::kInvalidRequest,
                      "Invalid request: the id is already used by a request in progress"));
    return;
  }
  inFlight[call->key] = call;
  queue.push_back(call);
  queueCv.notify_one();
}

void Server::State::worker() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    queueCv.wait(lock, [this] { return stopping || !queue.empty(); });
    if (stopping) {
      return;
    }
    std::shared_ptr<Call> call = queue.front();
    queue.pop_front();
    ++running;
    lock.unlock();

    ToolResult result = call->tool.run(*call, call->args);
    std::string body;
    if (result.isError) {
      body = R"({"content":[{"type":"text","text":)" + jsonString(result.text) +
             R"(}],"isError":true})";
    } else {
      body = R"({"content":[{"type":"text","text":)" + jsonString(result.text) +
             R"(}],"structuredContent":)" + result.structured + "}";
    }

    lock.lock();
    // A cancelled request gets no answer: the host has stopped waiting for it.
    if (!call->cancelled.cancelled()) {
      send(resultMessage(call->id, body));
    }
    inFlight.erase(call->key);
    --running;
    doneCv.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------

Server::Server(ServerInfo info, std::span<const Tool> tools, int in, util::Writer& out,
               util::Writer& log, const util::Cancel& shutdown)
    : state_(std::make_unique<State>(info, tools, in, out, log, shutdown)) {}

Server::~Server() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    for (auto& [key, call] : state_->inFlight) {
      call->cancelled.cancel();
    }
  }
  state_->queueCv.notify_all();
  for (std::thread& t : state_->workers) {
    // A worker that did not end in time is left to the process's end.
    if (t.joinable()) {
      t.detach();
    }
  }
}

std::string Server::toolsList() const { return state_->toolsList(); }

int Server::run() {
  State& s = *state_;
  for (size_t i = 0; i < kMaxConcurrentCalls; ++i) {
    s.workers.emplace_back([&s] { s.worker(); });
  }

  std::string line;
  bool skipping = false;  // inside a line that is too long, until its end
  std::string chunk(65536, '\0');
  for (;;) {
    pollfd p[3] = {{s.in, POLLIN, 0}, {s.shutdown.fd(), POLLIN, 0}, {s.stop.fd(), POLLIN, 0}};
    int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (s.shutdown.cancelled() || s.stop.cancelled()) {
      break;
    }
    if (p[0].revents == 0) {
      continue;
    }
    ssize_t n = ::read(s.in, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      break;  // the host closed its end: the session is over
    }
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!skipping) {
        if (line.size() + piece.size() > kMaxLineBytes) {
          s.send(errorMessage("null", ErrorCode::kParseError,
                              "Parse error: a message longer than 4 MiB was skipped"));
          line.clear();
          line.shrink_to_fit();
          skipping = true;
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) {
        break;
      }
      if (!skipping) {
        s.handleLine(line);
      }
      line.clear();
      skipping = false;
      data.remove_prefix(nl + 1);
    }
  }

  // The end: every call still running is cancelled, and given a moment to leave no trace.
  std::unique_lock<std::mutex> lock(s.mu);
  s.stopping = true;
  s.queue.clear();
  for (auto& [key, call] : s.inFlight) {
    call->cancelled.cancel();
  }
  s.rootsCv.notify_all();
  s.queueCv.notify_all();
  s.doneCv.wait_for(lock, kDrainWait, [&s] { return s.running == 0; });
  const bool drained = s.running == 0;
  lock.unlock();
  if (drained) {
    for (std::thread& t : s.workers) {
      t.join();
    }
    s.workers.clear();
  }
  return 0;
}

}  // namespace lvg::mcp
