// The MCP server over one pair of byte streams: the lifecycle (initialize, initialized, ping),
// tools/list and tools/call from one tool table, requests run concurrently up to a fixed
// number, cancellation, progress, and the host's roots. It knows nothing of the gateway: the
// tools do.
#pragma once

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
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18"};
// The longest message line the server reads (4 MiB); a longer one is refused and skipped.
constexpr size_t kMaxLineBytes = 4194304;
// How many tool calls run at once; the next one waits for a free place.
constexpr size_t kMaxConcurrentCalls = 8;

enum class ArgType { kString, kInteger, kStringArray };

// One argument of a tool, as its input schema declares it.
struct ArgSpec {
  std::string_view name;
  ArgType type;
  bool required;
  std::string_view description;
  // Integers: the smallest value the schema declares (the tool checks it, with its own message).
  std::optional<int64_t> minimum = std::nullopt;
};

// The arguments of one call, checked against the tool's ArgSpec list: every member is known
// and of its declared type; strings are UTF-8 without NUL.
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

// What a tool returns: a JSON document (its structured content, an object) or an error whose
// text the host's model reads.
struct ToolResult {
  bool isError = false;
  std::string structured;  // compact JSON object (not for errors)
  std::string text;        // the text content: the document for people, or the error's text
};

// What a running call can ask of the server.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // Cancelled when the host cancels the request or the server shuts down.
  virtual const util::Cancel& cancel() const = 0;
  // Sends a progress notification when the request asked for them (a progressToken); the
  // counter rises by one with each.
  virtual void progress(std::string_view message) = 0;
  // The roots the host declares, as URIs; nullopt when it declares none (no roots capability or
  // an empty list). Waits for the host's answer when the list is not known yet or has changed
  // (bounded, and ended by cancellation); no usable answer in time gives an empty list, which
  // allows nothing.
  virtual std::optional<std::vector<std::string>> roots() = 0;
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
};

struct ServerInfo {
  std::string_view name;
  std::string_view version;
  std::string_view instructions;
};

class Server {
 public:
  // `in` is read with poll, so that `shutdown` (cancelled by SIGTERM) ends the wait at once.
  // Every message goes to `out` whole, one per line; `log` gets one line per notable event.
  Server(ServerInfo info, std::span<const Tool> tools, int in, util::Writer& out, util::Writer& log,
         const util::Cancel& shutdown);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the end of input, the shutdown or a failed write to `out`; then cancels what is
  // still running and waits for it (at most about a second). Returns the exit status.
  int run();

  // The tools/list result (the same for every session).
  std::string toolsList() const;

  struct State;  // the session, shared with the calls' threads

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lvg::mcp
