// JSON-RPC 2.0 messages as MCP carries them over standard input and output: one message per
// line, each a JSON object. Parsing classifies a line; the builders write the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace lvg::mcp {

// The JSON-RPC error codes the server answers with.
enum class ErrorCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
};

struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;
  // The request's or response's id exactly as it was written (a string or a number).
  std::string id;
  std::string method;
  // The params object (requests, notifications), the result (responses): exact JSON text, "{}"
  // when absent.
  std::string params;
  // Responses: the error object's text when the peer answered with an error.
  std::optional<std::string> error;
};

// A line that is no acceptable message: the error to answer with, and the id to answer to
// ("null" when none could be read).
struct Refusal {
  ErrorCode code;
  std::string message;
  std::string id = "null";
  bool answer = true;  // false for a notification, which gets no answer
};

// Classifies one line (without its line feed). Text that is not UTF-8 or not JSON is a parse
// error; JSON that is not a request, a notification or a response is an invalid request, and
// so is a message in which an object names a member twice (the arguments of a tools/call
// excepted: the call answers that itself). Member names are matched exactly.
std::optional<Message> parseMessage(std::string_view line, Refusal& refusal);

// The members of one object by their exact names (no case folding), in order. False when `v`
// is not an object or when a name appears twice: a JSON reader keeps either the first or the
// last of two, so a host, a proxy and this server could each act on another one.
struct Member {
  std::string name;
  util::json::Value value;
};
bool exactMembers(const util::json::Value& v, std::vector<Member>& out);
// The member called exactly `name`, or nullptr.
const util::json::Value* findMember(const std::vector<Member>& members, std::string_view name);

// The elements of an array value, in order; false when `v` is not an array.
bool arrayElements(const util::json::Value& v, std::vector<util::json::Value>& out);

// True when some object in the JSON text `text` (valid JSON) names a member twice, outside the
// byte range [skipBegin, skipEnd) of the text.
bool hasDuplicateMember(std::string_view text, size_t skipBegin = 0, size_t skipEnd = 0);

// A JSON number that is an integer within int64: "3", "-0", and also "3.0", "1e2" or "150e-1",
// as JSON Schema's "integer" counts them. False for "1.5", "1e400" and anything beyond int64.
bool integerNumber(std::string_view raw, int64_t& out);

// The key under which a request id is compared: ids of the same value compare equal whatever
// their spelling ("a" and "\u0061"); a string id never equals a number id.
std::string idKey(std::string_view idJson);

std::string resultMessage(std::string_view id, std::string_view result);
std::string errorMessage(std::string_view id, ErrorCode code, std::string_view message);
std::string notificationMessage(std::string_view method, std::string_view params);
std::string requestMessage(std::string_view id, std::string_view method, std::string_view params);

}  // namespace lvg::mcp
