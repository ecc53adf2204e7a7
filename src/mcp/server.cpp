#include "mcp/server.h"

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
#include "platform/streams.h"
#include "util/json.h"

namespace lvg::mcp {
namespace {

namespace json = util::json;
using Clock = std::chrono::steady_clock;

// How long the end of the session waits for running calls to see their cancellation, and for
// the answers already made to reach the host.
constexpr std::chrono::milliseconds kDrainWait{900};
// How often a thread that waits for room in the output looks at the shutdown.
constexpr std::chrono::milliseconds kOutputRecheck{50};

std::string jsonString(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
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
    if (a.maximum) {
      out += R"(,"maximum":)" + std::to_string(*a.maximum);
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

// Where a protocol version stands among those the server speaks: 0 for the newest.
size_t versionAge(std::string_view version) {
  for (size_t i = 0; i < std::size(kProtocolVersions); ++i) {
    if (kProtocolVersions[i] == version) {
      return i;
    }
  }
  return 0;
}
// What each version has: tool titles, output schemas, structured content and resource links
// came with 2025-06-18, annotations and progress messages with 2025-03-26; input errors became
// tool results with 2025-11-25.
bool hasStructuredContent(std::string_view v) { return versionAge(v) <= 1; }
bool hasAnnotations(std::string_view v) { return versionAge(v) <= 2; }
bool hasToolInputErrors(std::string_view v) { return versionAge(v) == 0; }

// The levels of notifications/message, lowest first.
constexpr std::string_view kLogLevels[] = {"debug", "info",     "notice", "warning",
                                           "error", "critical", "alert",  "emergency"};
int logLevel(std::string_view level) {
  for (size_t i = 0; i < std::size(kLogLevels); ++i) {
    if (kLogLevels[i] == level) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The member `name` of a request's params (exact name; none when the params name a member twice).
std::optional<json::Value> paramMember(std::string_view params, std::string_view name) {
  std::vector<Member> members;
  auto value = json::parseExact(params);
  if (!value || !exactMembers(*value, members)) {
    return std::nullopt;
  }
  const json::Value* member = findMember(members, name);
  return member ? std::optional(*member) : std::nullopt;
}

// The text of a string member of a request's params.
std::optional<std::string> paramText(std::string_view params, std::string_view name) {
  auto member = paramMember(params, name);
  if (!member || member->type != json::Type::kString) {
    return std::nullopt;
  }
  return json::decodeString(member->raw);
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
      : info(i),
        tools(t),
        in(input),
        out(o),
        log(l),
        shutdown(s),
        outStream(o.fd()),
        logStream(l.fd()) {}

  ServerInfo info;
  std::span<const Tool> tools;
  int in;
  util::Writer& out;
  util::Writer& log;
  const util::Cancel& shutdown;
  // Ends the session from inside (a write to the host failed, or the host reads nothing).
  util::Cancel stop;
  // Ends the output's thread once the session is over.
  util::Cancel quit;
  // The writes of `out` and `log` to their descriptors (when they have one), which end at the
  // shutdown, the stop and the quit: the wakes tell them where those signals' descriptors cannot
  // (Windows).
  platform::StreamOutput outStream;
  platform::StreamOutput logStream;
  static void interruptStreams(void* self) {
    auto* s = static_cast<State*>(self);
    platform::StreamOutput::interrupt(&s->outStream);
    platform::StreamOutput::interrupt(&s->logStream);
  }
  util::Cancel::Wake shutdownWake{shutdown, interruptStreams, this};
  util::Cancel::Wake stopWake{stop, interruptStreams, this};
  util::Cancel::Wake quitWake{quit, interruptStreams, this};

  // The messages on their way to the host, written by `writer` in order.
  std::mutex outMu;
  std::condition_variable outCv;
  std::deque<std::string> outQueue;
  size_t outBytes = 0;
  bool outClosed = false;
  std::thread writer;

  std::mutex mu;  // everything below
  bool initialized = false;
  std::string version;
  int minLogLevel = 1;  // info
  bool hostRoots = false;
  // The host's roots. One question at a time: a change announced while one is out asks again
  // once it is answered (the answer is already old). A question that got no usable answer is
  // asked again by the next call that needs the roots.
  enum class RootsStatus { kUnknown, kKnown, kFailed };
  RootsStatus rootsStatus = RootsStatus::kUnknown;
  std::optional<std::vector<std::string>> roots;
  std::string rootsProblem;
  std::optional<std::string> rootsQuestion;  // the id key of the question out
  bool rootsChanged = false;                 // a change came while the question was out
  uint64_t rootsAnswers = 0;                 // settled questions so far
  std::condition_variable rootsCv;
  uint64_t nextRequestId = 1;

  std::map<std::string, std::shared_ptr<Call>> inFlight;  // by id key, in any stage
  std::deque<std::shared_ptr<Call>> queue;                // new calls, waiting for a place
  size_t queuedBytes = 0;
  std::multimap<Clock::time_point, std::shared_ptr<Call>> paused;  // between two steps
  std::deque<std::shared_ptr<Call>> resumable;                     // paused, and due
  std::condition_variable queueCv;
  std::condition_variable doneCv;
  size_t running = 0;
  size_t resuming = 0;
  bool stopping = false;
  std::vector<std::thread> workers;

  // Queues a message for the host. A call's thread (`mayWait`) waits while the host is far
  // behind; the reading thread never waits, and ends the session when the host has let
  // kMaxUnreadOutput pass unread.
  void send(std::string message, bool mayWait = false);
  void writeLoop();
  bool outputStopped() const {
    return stop.cancelled() || shutdown.cancelled() || quit.cancelled();
  }
  void logLine(const std::string& line);
  // A notifications/message to the host (with mu held), when the host wants that level.
  void logToHost(std::string_view level, std::string_view text);
  void handleLine(std::string_view line);
  void handleRequest(const Message& m);
  void handleNotification(const Message& m);
  void handleResponse(const Message& m);
  void initialize(const Message& m);
  void callTool(const Message& m);
  void listPrompts(const Message& m);
  void getPrompt(const Message& m);
  void listResources(const Message& m);
  void readResource(const Message& m);
  void askRoots();                                 // with mu held
  void forget(const std::shared_ptr<Call>& call);  // with mu held: out of every queue
  void worker();
  void answer(Call& call, const ToolResult& result);
  std::string toolsList(std::string_view v) const;
};

struct Call : CallContext {
  Call(Server::State& s, std::string i, std::string k, const Tool& t)
      : state(s), id(std::move(i)), key(std::move(k)), tool(t) {}

  const util::Cancel& cancel() const override { return cancelled; }
  Clock::time_point arrival() const override { return arrived; }
  void progress(std::string_view message) override;
  void progressBytes(int64_t done, std::optional<int64_t> total, std::string_view message) override;
  util::Result<std::optional<std::vector<std::string>>> roots() override;
  void log(std::string_view level, std::string_view text) override {
    std::lock_guard<std::mutex> lock(state.mu);
    state.logToHost(level, text);
  }
  void sendProgress(const std::string& progress, const std::string& total,
                    std::string_view message);

  Server::State& state;
  std::string id;
  std::string key;
  const Tool& tool;
  Arguments args;
  Clock::time_point arrived = Clock::now();
  size_t bytes = 0;  // of the request's parameters, while it waits to start
  std::string version;
  std::optional<std::string> progressToken;
  int64_t progressCount = 0;
  int64_t lastProgress = -1;
  std::function<ToolResult(CallContext&)> next;  // the next step of a paused call
  util::Cancel cancelled;
};

void Server::State::send(std::string message, bool mayWait) {
  message += "\n";
  std::unique_lock<std::mutex> lock(outMu);
  while (mayWait && outBytes > kMaxPendingOutput && !outClosed && !outputStopped()) {
    outCv.wait_for(lock, kOutputRecheck);
  }
  if (outClosed || stop.cancelled()) {
    return;
  }
  outBytes += message.size();
  outQueue.push_back(std::move(message));
  outCv.notify_all();
  if (!mayWait && outBytes > kMaxUnreadOutput) {
    // The host sends requests and reads no answers: holding them all would need memory without
    // bound, and dropping some would leave the host waiting forever.
    lock.unlock();
    logLine("the host has left " + std::to_string(kMaxUnreadOutput / 1048576) +
            " MiB of answers unread; the session ends");
    stop.cancel();
  }
}

void Server::State::writeLoop() {
  std::unique_lock<std::mutex> lock(outMu);
  for (;;) {
    outCv.wait(lock, [this] { return !outQueue.empty() || outClosed; });
    if (outQueue.empty()) {
      return;
    }
    std::string message = std::move(outQueue.front());
    outQueue.pop_front();
    lock.unlock();
    bool ok;
    if (out.fd() >= 0) {
      ok = outStream.write(message, {shutdown.fd(), stop.fd(), quit.fd()});
    } else {
      out.write(message);
      ok = out.writeError() == 0;
    }
    lock.lock();
    outBytes -= message.size();
    outCv.notify_all();
    if (!ok) {
      // The host has gone, or the session ends while it does not read: nothing more goes out.
      outClosed = true;
      outQueue.clear();
      outBytes = 0;
      outCv.notify_all();
      lock.unlock();
      stop.cancel();
      return;
    }
  }
}

void Server::State::logLine(const std::string& line) {
  const std::string text = "lvg-mcp: " + line + "\n";
  if (log.fd() < 0) {
    log.write(text);
    return;
  }
  // The log never holds up the session: a line the descriptor does not take at once is lost.
  if (logStream.ready()) {
    logStream.write(text, {shutdown.fd(), stop.fd(), quit.fd()});
  }
}

void Server::State::logToHost(std::string_view level, std::string_view text) {
  if (!initialized || logLevel(level) < minLogLevel) {
    return;
  }
  send(notificationMessage("notifications/message", R"({"level":)" + jsonString(level) +
                                                        R"(,"logger":)" + jsonString(info.name) +
                                                        R"(,"data":)" + jsonString(text) + "}"));
}

void Call::sendProgress(const std::string& progressValue, const std::string& total,
                        std::string_view message) {
  std::string params = R"({"progressToken":)" + *progressToken + R"(,"progress":)" + progressValue;
  if (!total.empty()) {
    params += R"(,"total":)" + total;
  }
  if (hasAnnotations(version) && !message.empty()) {
    params += R"(,"message":)" + jsonString(message);
  }
  state.send(notificationMessage("notifications/progress", params + "}"), true);
}

void Call::progress(std::string_view message) {
  if (!progressToken || cancelled.cancelled()) {
    return;
  }
  ++progressCount;
  sendProgress(std::to_string(progressCount), {}, message);
}

void Call::progressBytes(int64_t done, std::optional<int64_t> total, std::string_view message) {
  // Progress only ever rises.
  if (!progressToken || cancelled.cancelled() || done <= lastProgress) {
    return;
  }
  lastProgress = done;
  sendProgress(std::to_string(done), total ? std::to_string(*total) : std::string(), message);
}

util::Result<std::optional<std::vector<std::string>>> Call::roots() {
  using Status = Server::State::RootsStatus;
  std::unique_lock<std::mutex> lock(state.mu);
  if (!state.hostRoots) {
    return std::optional<std::vector<std::string>>();
  }
  if (state.rootsStatus == Status::kFailed) {
    // A failure is told to the calls that waited for that question; this one asks again.
    state.rootsStatus = Status::kUnknown;
  }
  if (state.rootsStatus == Status::kUnknown && !state.rootsQuestion) {
    state.askRoots();
  }
  const auto end = Clock::now() + state.info.rootsWait;
  while (state.rootsStatus == Status::kUnknown) {
    if (cancelled.cancelled() || state.stopping) {
      return util::plainError("调用已取消");
    }
    if (Clock::now() >= end) {
      state.rootsStatus = Status::kFailed;
      state.rootsQuestion.reset();  // a late answer to it is not taken
      const auto waited = state.info.rootsWait;
      state.rootsProblem =
          "MCP 主机在 " +
          (waited.count() % 1000 == 0 ? std::to_string(waited.count() / 1000) + " 秒"
                                      : std::to_string(waited.count()) + " 毫秒") +
          "内没有答复根目录请求（roots/list），无法确定允许的目录；稍后重试时会再次询问主机";
      ++state.rootsAnswers;
      state.logLine("the host did not answer roots/list in time");
      state.logToHost("warning", state.rootsProblem);
      state.rootsCv.notify_all();
      break;
    }
    // Woken by an answer; the short period notices a cancellation soon enough.
    state.rootsCv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (state.rootsStatus == Status::kFailed) {
    return util::plainError(state.rootsProblem);
  }
  return state.roots;
}

void Server::State::askRoots() {
  if (rootsQuestion) {
    rootsChanged = true;
    return;
  }
  const std::string id = jsonString("lvg-roots-" + std::to_string(nextRequestId++));
  rootsQuestion = idKey(id);
  rootsChanged = false;
  send(requestMessage(id, "roots/list", "{}"));
}

std::string Server::State::toolsList(std::string_view v) const {
  if (v.empty()) {
    v = kProtocolVersions[0];
  }
  std::string out = R"({"tools":[)";
  bool first = true;
  for (const Tool& t : tools) {
    out += first ? "" : ",";
    first = false;
    out += R"({"name":)" + jsonString(t.name);
    if (hasStructuredContent(v)) {
      out += R"(,"title":)" + jsonString(t.title);
    }
    out += R"(,"description":)" + jsonString(t.description) + R"(,"inputSchema":)" +
           inputSchema(t.args);
    if (hasStructuredContent(v)) {
      out += R"(,"outputSchema":)" + std::string(t.outputSchema);
    }
    if (hasAnnotations(v)) {
      out += R"(,"annotations":{"title":)" + jsonString(t.title) + R"(,"readOnlyHint":)" +
             (t.readOnly ? "true" : "false") + R"(,"destructiveHint":)" +
             (t.destructive ? "true" : "false") + R"(,"idempotentHint":)" +
             (t.idempotent ? "true" : "false") + R"(,"openWorldHint":true})";
    }
    out += "}";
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
  using Handler = void (State::*)(const Message&);
  static const std::pair<std::string_view, Handler> kMethods[] = {
      {"tools/list", nullptr},
      {"tools/call", &State::callTool},
      {"prompts/list", &State::listPrompts},
      {"prompts/get", &State::getPrompt},
      {"resources/list", &State::listResources},
      {"resources/read", &State::readResource},
      {"resources/templates/list", nullptr},
      {"logging/setLevel", nullptr},
  };
  const std::pair<std::string_view, Handler>* known = nullptr;
  for (const auto& entry : kMethods) {
    if (entry.first == m.method) {
      known = &entry;
    }
  }
  if (!known) {
    send(errorMessage(m.id, ErrorCode::kMethodNotFound, "Method not found: " + m.method));
    return;
  }
  std::string v;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!initialized) {
      send(errorMessage(m.id, ErrorCode::kInvalidRequest,
                        "Invalid request: the session is not initialized (send initialize first)"));
      return;
    }
    v = version;
  }
  if (m.method == "tools/list") {
    send(resultMessage(m.id, toolsList(v)));
  } else if (m.method == "resources/templates/list") {
    send(resultMessage(m.id, R"({"resourceTemplates":[]})"));
  } else if (m.method == "logging/setLevel") {
    const auto level = paramText(m.params, "level");
    const int n = level ? logLevel(*level) : -1;
    if (n < 0) {
      send(errorMessage(m.id, ErrorCode::kInvalidParams,
                        "Invalid params: logging/setLevel needs a \"level\" of the protocol"));
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    minLogLevel = n;
    send(resultMessage(m.id, "{}"));
  } else {
    (this->*(known->second))(m);
  }
}

void Server::State::initialize(const Message& m) {
  std::string requested;
  bool roots = false;
  bool ok = false;
  std::vector<Member> members;
  auto params = json::parseExact(m.params);
  if (params && exactMembers(*params, members)) {
    const json::Value* v = findMember(members, "protocolVersion");
    const json::Value* caps = findMember(members, "capabilities");
    if (v && v->type == json::Type::kString && caps &&
        (caps->type == json::Type::kObject || caps->type == json::Type::kNull)) {
      requested = json::decodeString(v->raw);
      std::vector<Member> capabilities;
      exactMembers(*caps, capabilities);
      const json::Value* r = findMember(capabilities, "roots");
      roots = r && r->type == json::Type::kObject;
      ok = !requested.empty();
    }
  }
  if (!ok) {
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
  std::string capabilities = R"({"tools":{"listChanged":false})";
  if (!info.documents.empty()) {
    capabilities += R"(,"prompts":{"listChanged":false},"resources":{"listChanged":false})";
  }
  capabilities += R"(,"logging":{}})";
  std::string result = R"({"protocolVersion":)" + jsonString(version) + R"(,"capabilities":)" +
                       capabilities + R"(,"serverInfo":{"name":)" + jsonString(info.name) +
                       R"(,"version":)" + jsonString(info.version) + "}";
  if (!info.instructions.empty()) {
    result += R"(,"instructions":)" + jsonString(info.instructions);
  }
  send(resultMessage(m.id, result + "}"));
}

void Server::State::listPrompts(const Message& m) {
  std::string out = R"({"prompts":[)";
  for (size_t i = 0; i < info.documents.size(); ++i) {
    const Document& d = info.documents[i];
    out += (i ? "," : "") + std::string(R"({"name":)") + jsonString(d.name);
    if (hasStructuredContent(version)) {
      out += R"(,"title":)" + jsonString(d.title);
    }
    out += R"(,"description":)" + jsonString(d.description) + "}";
  }
  send(resultMessage(m.id, out + "]}"));
}

void Server::State::getPrompt(const Message& m) {
  const auto name = paramText(m.params, "name");
  for (const Document& d : info.documents) {
    if (name == d.name) {
      send(resultMessage(m.id,
                         R"({"description":)" + jsonString(d.description) +
                             R"(,"messages":[{"role":"user","content":{"type":"text","text":)" +
                             jsonString(d.text) + "}}]}"));
      return;
    }
  }
  send(errorMessage(m.id, ErrorCode::kInvalidParams,
                    "Invalid params: no prompt by that \"name\" (see prompts/list)"));
}

void Server::State::listResources(const Message& m) {
  std::string out = R"({"resources":[)";
  for (size_t i = 0; i < info.documents.size(); ++i) {
    const Document& d = info.documents[i];
    out += (i ? "," : "") + std::string(R"({"uri":)") + jsonString(d.uri) + R"(,"name":)" +
           jsonString(d.name);
    if (hasStructuredContent(version)) {
      out += R"(,"title":)" + jsonString(d.title);
    }
    out += R"(,"description":)" + jsonString(d.description) + R"(,"mimeType":)" +
           jsonString(d.mimeType) + R"(,"size":)" + std::to_string(d.text.size()) + "}";
  }
  send(resultMessage(m.id, out + "]}"));
}

void Server::State::readResource(const Message& m) {
  const auto uri = paramText(m.params, "uri");
  for (const Document& d : info.documents) {
    if (uri == d.uri) {
      send(resultMessage(m.id, R"({"contents":[{"uri":)" + jsonString(d.uri) + R"(,"mimeType":)" +
                                   jsonString(d.mimeType) + R"(,"text":)" + jsonString(d.text) +
                                   "}]}"));
      return;
    }
  }
  // The protocol's code for a resource that is not there.
  send(R"({"jsonrpc":"2.0","id":)" + m.id +
       R"j(,"error":{"code":-32002,"message":"Resource not found (see resources/list)"}})j");
}

void Server::State::handleNotification(const Message& m) {
  if (m.method == "notifications/initialized" || m.method == "notifications/roots/list_changed") {
    std::lock_guard<std::mutex> lock(mu);
    if (hostRoots && initialized) {
      // Whatever was known is old now: calls wait for the answer to this question.
      if (rootsStatus == RootsStatus::kKnown) {
        rootsStatus = RootsStatus::kUnknown;
      }
      askRoots();
    }
    return;
  }
  if (m.method == "notifications/cancelled") {
    const auto requestId = paramMember(m.params, "requestId");
    if (!requestId ||
        (requestId->type != json::Type::kString && requestId->type != json::Type::kNumber)) {
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    auto it = inFlight.find(idKey(requestId->raw));
    if (it == inFlight.end()) {
      return;
    }
    std::shared_ptr<Call> call = it->second;
    call->cancelled.cancel();
    // A call that is not running never runs again.
    forget(call);
    return;
  }
  // Other notifications need nothing from this server.
}

void Server::State::forget(const std::shared_ptr<Call>& call) {
  bool waiting = false;
  for (auto q = queue.begin(); q != queue.end(); ++q) {
    if (q->get() == call.get()) {
      queuedBytes -= call->bytes;
      queue.erase(q);
      waiting = true;
      break;
    }
  }
  for (auto q = resumable.begin(); !waiting && q != resumable.end(); ++q) {
    if (q->get() == call.get()) {
      resumable.erase(q);
      waiting = true;
      break;
    }
  }
  for (auto q = paused.begin(); !waiting && q != paused.end(); ++q) {
    if (q->second.get() == call.get()) {
      paused.erase(q);
      waiting = true;
      break;
    }
  }
  if (waiting) {
    inFlight.erase(call->key);
  }
}

void Server::State::handleResponse(const Message& m) {
  std::lock_guard<std::mutex> lock(mu);
  if (!rootsQuestion || *rootsQuestion != idKey(m.id)) {
    return;  // an answer to no question, or to one given up
  }
  rootsQuestion.reset();
  if (rootsChanged) {
    askRoots();  // the list changed while the question was out: this answer is old
    return;
  }
  std::vector<std::string> uris;
  std::string problem;
  if (m.error) {
    std::string message;
    std::vector<Member> members;
    auto error = json::parseExact(*m.error);
    if (error && exactMembers(*error, members)) {
      const json::Value* text = findMember(members, "message");
      const json::Value* code = findMember(members, "code");
      if (text && text->type == json::Type::kString) {
        message = json::decodeString(text->raw);
      }
      if (code && code->type == json::Type::kNumber) {
        message += (message.empty() ? "" : "，") + std::string("代码 ") + std::string(code->raw);
      }
    }
    problem =
        "MCP 主机以错误答复根目录请求（roots/list）：" + (message.empty() ? "（无说明）" : message);
  } else {
    std::vector<Member> members;
    auto result = json::parseExact(m.params);
    const json::Value* list = nullptr;
    if (result && exactMembers(*result, members)) {
      list = findMember(members, "roots");
    }
    std::vector<json::Value> elements;
    if (!list || !arrayElements(*list, elements)) {
      problem = "MCP 主机对根目录请求（roots/list）的答复缺少 roots 数组";
    }
    for (const json::Value& e : elements) {
      std::vector<Member> root;
      const json::Value* uri = nullptr;
      if (exactMembers(e, root)) {
        uri = findMember(root, "uri");
      }
      auto text = uri ? textValue(*uri) : std::nullopt;
      if (!text) {
        problem = "MCP 主机对根目录请求（roots/list）的答复中有一项缺少 uri";
        break;
      }
      uris.push_back(std::move(*text));
    }
  }
  ++rootsAnswers;
  if (!problem.empty()) {
    rootsStatus = RootsStatus::kFailed;
    rootsProblem = problem + "；稍后重试时会再次询问主机";
    roots.reset();
    logLine("the host's answer to roots/list is unusable; the next file call asks again");
    logToHost("warning", rootsProblem);
  } else {
    rootsStatus = RootsStatus::kKnown;
    roots = uris.empty() ? std::nullopt : std::optional(std::move(uris));
  }
  rootsCv.notify_all();
}

void Server::State::callTool(const Message& m) {
  std::vector<Member> members;
  auto params = json::parseExact(m.params);
  const json::Value* nameValue = nullptr;
  const json::Value* arguments = nullptr;
  const json::Value* meta = nullptr;
  if (params && exactMembers(*params, members)) {
    nameValue = findMember(members, "name");
    arguments = findMember(members, "arguments");
    meta = findMember(members, "_meta");
  }
  std::string name;
  if (nameValue && nameValue->type == json::Type::kString) {
    name = json::decodeString(nameValue->raw);
  }
  if (name.empty()) {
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
  call->bytes = m.params.size();
  std::vector<Member> metaMembers;
  if (meta && exactMembers(*meta, metaMembers)) {
    const json::Value* token = findMember(metaMembers, "progressToken");
    if (token && (token->type == json::Type::kString || token->type == json::Type::kNumber)) {
      call->progressToken = std::string(token->raw);
    }
  }

  // The arguments against the tool's declaration.
  std::string problem;
  std::vector<bool> seen(tool->args.size(), false);
  std::vector<Member> given;
  if (arguments && arguments->type != json::Type::kObject && arguments->type != json::Type::kNull) {
    problem = "arguments 必须是对象";
  } else if (arguments && arguments->type == json::Type::kObject &&
             !exactMembers(*arguments, given)) {
    for (size_t i = 0; problem.empty() && i < given.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (given[j].name == given[i].name) {
          problem = "参数 " + jsonString(given[i].name) + " 出现了不止一次";
          break;
        }
      }
    }
  }
  for (const Member& member : given) {
    if (!problem.empty()) {
      break;
    }
    const std::string& argName = member.name;
    const json::Value& v = member.value;
    size_t i = 0;
    while (i < tool->args.size() && tool->args[i].name != argName) {
      ++i;
    }
    if (i == tool->args.size()) {
      problem = "未知参数 " + jsonString(argName);
      break;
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
        good = v.type == json::Type::kNumber && integerNumber(v.raw, parsed.integer);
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
      break;
    }
    call->args.values_.push_back(std::move(parsed));
  }
  for (size_t i = 0; problem.empty() && i < tool->args.size(); ++i) {
    if (tool->args[i].required && !seen[i]) {
      problem = "缺少必填参数 " + std::string(tool->args[i].name);
    }
  }

  std::lock_guard<std::mutex> lock(mu);
  call->version = version;
  if (!problem.empty()) {
    // Since 2025-11-25 a tool's input errors are tool results the host's model can read and
    // correct; before, they were protocol errors.
    if (hasToolInputErrors(version)) {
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
  if (queue.size() >= kMaxWaitingCalls || queuedBytes + call->bytes > kMaxWaitingBytes ||
      inFlight.size() >= kMaxCallsInProgress) {
    // Refused rather than kept: memory stays bounded, and the input is still read, so that
    // cancellations reach the calls in progress.
    const std::string text = "lvg-mcp 繁忙：本次调用未执行。同时等待开始的调用最多 " +
                             std::to_string(kMaxWaitingCalls) + " 个（参数合计最多 " +
                             std::to_string(kMaxWaitingBytes / 1048576) +
                             " MiB），进行中的调用最多 " + std::to_string(kMaxCallsInProgress) +
                             " 个；请等已发出的调用完成后再试";
    send(resultMessage(m.id, R"({"content":[{"type":"text","text":)" + jsonString(text) +
                                 R"(}],"isError":true})"));
    return;
  }
  inFlight[call->key] = call;
  queue.push_back(call);
  queuedBytes += call->bytes;
  queueCv.notify_one();
}

void Server::State::answer(Call& call, const ToolResult& result) {
  std::string body = R"({"content":[{"type":"text","text":)" + jsonString(result.text) + "}";
  for (const Content& c : result.content) {
    // Resource links came with 2025-06-18.
    if (c.type == "resource_link" && !hasStructuredContent(call.version)) {
      continue;
    }
    body += "," + c.json;
  }
  body += "]";
  if (result.isError) {
    body += R"(,"isError":true})";
  } else if (hasStructuredContent(call.version)) {
    body += R"(,"structuredContent":)" + result.structured + "}";
  } else {
    body += "}";
  }
  send(resultMessage(call.id, body), true);
}

void Server::State::worker() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    std::shared_ptr<Call> call;
    bool resumed = false;
    for (;;) {
      if (stopping) {
        return;
      }
      // Paused calls whose time has come join the resumable ones.
      const auto now = Clock::now();
      while (!paused.empty() && paused.begin()->first <= now) {
        resumable.push_back(paused.begin()->second);
        paused.erase(paused.begin());
      }
      // New calls first: however many waits are in progress, a call starts at once.
      if (!queue.empty()) {
        call = queue.front();
        queue.pop_front();
        queuedBytes -= call->bytes;
        break;
      }
      if (!resumable.empty() && resuming < kMaxConcurrentResumes) {
        call = resumable.front();
        resumable.pop_front();
        resumed = true;
        break;
      }
      if (paused.empty() || !resumable.empty()) {
        queueCv.wait(lock);
      } else {
        // A copy: the paused call may be gone (cancelled, taken) while this thread waits.
        const Clock::time_point until = paused.begin()->first;
        queueCv.wait_until(lock, until);
      }
    }
    ++running;
    resuming += resumed ? 1 : 0;
    lock.unlock();

    ToolResult result = resumed ? call->next(*call) : call->tool.run(*call, call->args);

    lock.lock();
    --running;
    resuming -= resumed ? 1 : 0;
    if (result.resume) {
      if (!call->cancelled.cancelled() && !stopping) {
        // No thread waits for its time: a worker takes it up again when it comes.
        call->next = std::move(result.resume);
        paused.emplace(result.resumeAt, call);
      } else {
        inFlight.erase(call->key);
      }
      // The earliest time to wake for may have changed, and a resume place is free.
      queueCv.notify_all();
      doneCv.notify_all();
      continue;
    }
    const bool answerIt = !call->cancelled.cancelled();
    lock.unlock();
    // A cancelled request gets no answer: the host has stopped waiting for it.
    if (answerIt) {
      answer(*call, result);
    }
    lock.lock();
    inFlight.erase(call->key);
    queueCv.notify_all();
    doneCv.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------

Server::Server(ServerInfo info, std::span<const Tool> tools, int in, util::Writer& out,
               util::Writer& log, const util::Cancel& shutdown)
    : state_(std::make_unique<State>(info, tools, in, out, log, shutdown)) {}

Server::~Server() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    for (auto& [key, call] : s.inFlight) {
      call->cancelled.cancel();
    }
  }
  s.queueCv.notify_all();
  s.quit.cancel();
  {
    std::lock_guard<std::mutex> lock(s.outMu);
    s.outClosed = true;
    s.outCv.notify_all();
  }
  if (s.writer.joinable()) {
    s.writer.join();
  }
  for (std::thread& t : s.workers) {
    // A worker that did not end in time is left to the process's end.
    if (t.joinable()) {
      t.detach();
    }
  }
}

std::string Server::toolsList(std::string_view version) const { return state_->toolsList(version); }

int Server::run() {
  State& s = *state_;
  s.writer = std::thread([&s] { s.writeLoop(); });
  for (size_t i = 0; i < kMaxConcurrentCalls; ++i) {
    s.workers.emplace_back([&s] { s.worker(); });
  }

  std::string line;
  bool skipping = false;  // inside a line that is too long, until its end
  std::string chunk(65536, '\0');
  platform::StreamInput input(s.in);
  util::Cancel::Wake shutdownWake(s.shutdown, platform::StreamInput::interrupt, &input);
  util::Cancel::Wake stopWake(s.stop, platform::StreamInput::interrupt, &input);
  for (;;) {
    const ptrdiff_t n = input.read(chunk.data(), chunk.size(), {s.shutdown.fd(), s.stop.fd()});
    if (s.shutdown.cancelled() || s.stop.cancelled()) {
      break;
    }
    if (n == -1 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      break;  // the host closed its end, or the input failed: the session is over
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
      if (line.capacity() > 1048576) {
        line = std::string();  // a large line's memory is not kept for the next
      }
      line.clear();
      skipping = false;
      data.remove_prefix(nl + 1);
    }
  }

  // The end: every call still in progress is cancelled, and given a moment to leave no trace;
  // the answers already made get what is left of that moment to reach the host.
  const auto end = Clock::now() + kDrainWait;
  std::unique_lock<std::mutex> lock(s.mu);
  s.stopping = true;
  s.queue.clear();
  s.resumable.clear();
  s.paused.clear();
  for (auto& [key, call] : s.inFlight) {
    call->cancelled.cancel();
  }
  s.rootsCv.notify_all();
  s.queueCv.notify_all();
  s.doneCv.wait_until(lock, end, [&s] { return s.running == 0; });
  const bool drained = s.running == 0;
  lock.unlock();
  {
    std::unique_lock<std::mutex> out(s.outMu);
    s.outCv.wait_until(out, end, [&s] { return s.outBytes == 0 || s.outClosed; });
    s.outClosed = true;
    s.outCv.notify_all();
  }
  s.quit.cancel();
  s.writer.join();
  if (drained) {
    for (std::thread& t : s.workers) {
      t.join();
    }
    s.workers.clear();
  }
  return 0;
}

}  // namespace lvg::mcp
