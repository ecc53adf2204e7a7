// The MCP server over one pair of byte streams: the lifecycle (initialize, initialized, ping),
// tools/list and tools/call from one tool table, requests run concurrently up to a fixed
// number, cancellation, progress, and the host's roots. It knows nothing of the gateway: the
// tools do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"
#include "util/error.h"
#include "util/io.h"

namespace lvg::mcp {

// The protocol versions the server speaks, the newest first.
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                  "2024-11-05"};
// The longest message line the server reads (4 MiB); a longer one is refused and skipped.
constexpr size_t kMaxLineBytes = 4194304;
// How many tool calls run at once; the next one waits for a free place.
constexpr size_t kMaxConcurrentCalls = 8;
// How many of those may be the later steps of calls that pause between steps (the polls of a
// wait): the other places stay free for new calls, however many waits are in progress.
constexpr size_t kMaxConcurrentResumes = 6;
// Calls waiting for a place to start, and the bytes of their parameters: a call beyond either
// bound is refused at once, so that memory stays bounded whatever a host sends.
constexpr size_t kMaxWaitingCalls = 32;
constexpr size_t kMaxWaitingBytes = 8388608;
// Calls in progress in all, those paused between steps included.
constexpr size_t kMaxCallsInProgress = 256;
// Answers not yet taken by the host: a call's answer waits beyond the first bound; a host that
// lets the second pass while it sends more requests ends the session.
constexpr size_t kMaxPendingOutput = 8388608;
constexpr size_t kMaxUnreadOutput = 16777216;

enum class ArgType { kString, kInteger, kStringArray };

// One argument of a tool, as its input schema declares it.
struct ArgSpec {
  std::string_view name;
  ArgType type;
  bool required;
  std::string_view description;
  // Integers: the smallest and largest values the schema declares (the tool checks them, with
  // its own messages).
  std::optional<int64_t> minimum = std::nullopt;
  std::optional<int64_t> maximum = std::nullopt;
};

// The arguments of one call, checked against the tool's ArgSpec list: every member is known,
// named once and of its declared type; strings are UTF-8 without NUL.
class Arguments {
 public:
  bool has(std::string_view name) const;
  // Empty, 0 or no element when absent.
  std::string text(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  std::vector<std::string> texts(std::string_view name) const;

 private:
  friend class Server;
  struct Value {
    std::string name;
    std::string text;
    int64_t integer = 0;
    std::vector<std::string> texts;
  };
  const Value* find(std::string_view name) const;
  std::vector<Value> values_;
};

class CallContext;

// One more content block of a result, after its text: `json` is the compact block
// ({"type":"image",...}). Blocks whose type the session's protocol version lacks are left out.
struct Content {
  std::string type;
  std::string json;
};

// What a tool returns: a JSON document (its structured content, an object) or an error whose
// text the host's model reads. A call that is not over yet returns `resume` instead: the
// server runs it again at `resumeAt`, and no thread is held meanwhile.
struct ToolResult {
  ToolResult() = default;
  ToolResult(bool error, std::string document, std::string message)
      : isError(error), structured(std::move(document)), text(std::move(message)) {}

  bool isError = false;
  std::string structured;  // compact JSON object (not for errors)
  std::string text;        // the text content: the document for people, or the error's text
  std::vector<Content> content;
  std::function<ToolResult(CallContext&)> resume;
  std::chrono::steady_clock::time_point resumeAt{};
};

// What a running call can ask of the server.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // Cancelled when the host cancels the request or the server shuts down.
  virtual const util::Cancel& cancel() const = 0;
  // When the request arrived: time limits count from there, not from the call's start.
  virtual std::chrono::steady_clock::time_point arrival() const = 0;
  // Sends a progress notification when the request asked for them (a progressToken); the
  // counter rises by one with each.
  virtual void progress(std::string_view message) = 0;
  // Byte progress of a transfer: `done` of `total` bytes (unknown total: none is sent).
  virtual void progressBytes(int64_t done, std::optional<int64_t> total,
                             std::string_view message) = 0;
  // The roots the host declares, as URIs; nullopt when it declares none (no roots capability or
  // an empty list). Waits for the host's answer when the list is not known yet or has changed
  // (bounded, and ended by cancellation); an error says why no list came (no answer in time,
  // the host's error, an unusable answer), and the next call asks again.
  virtual util::Result<std::optional<std::vector<std::string>>> roots() = 0;
  // A log message to the host (notifications/message) at "info", "warning" or "error".
  virtual void log(std::string_view level, std::string_view text) = 0;
};

struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::span<const ArgSpec> args;
  std::string_view outputSchema;  // JSON schema text (an object schema)
  bool readOnly;
  bool idempotent;
  std::function<ToolResult(CallContext&, const Arguments&)> run;
  // Spends or ends something that no later call gives back (credits, a task).
  bool destructive = false;
};

// A text the server offers both as a prompt and as a resource (the skill document).
struct Document {
  std::string_view name;  // the prompt's name
  std::string_view title;
  std::string_view description;
  std::string_view uri;  // the resource's URI
  std::string_view mimeType;
  std::string_view text;
};

struct ServerInfo {
  std::string_view name;
  std::string_view version;
  std::string_view instructions;
  std::span<const Document> documents = {};
  // How long a file call waits for the host's answer to roots/list.
  std::chrono::milliseconds rootsWait{10000};
};

class Server {
 public:
  // `in` is read beside `shutdown` (cancelled by SIGTERM, or the console's Ctrl-C on Windows),
  // which ends the wait at once (platform::StreamInput).
  // Every message goes to `out` whole, one per line, from a thread of its own whose writes end
  // at the shutdown (so a host that does not read cannot hold the server); `log` gets one line
  // per notable event, dropped when it cannot be written at once.
  Server(ServerInfo info, std::span<const Tool> tools, int in, util::Writer& out, util::Writer& log,
         const util::Cancel& shutdown);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the end of input, the shutdown or a failed write to `out`; then cancels what is
  // still running and waits for it (at most about a second). Returns the exit status.
  int run();

  // The tools/list result for a protocol version (the newest when empty).
  std::string toolsList(std::string_view version = {}) const;

  struct State;  // the session, shared with the calls' threads

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lvg::mcp
