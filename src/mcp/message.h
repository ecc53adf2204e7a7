// JSON-RPC 2.0 messages as MCP carries them over standard input and output: one message per
// line, each a JSON object. Parsing classifies a line; the builders write the answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
// error; JSON that is not a request, a notification or a response is an invalid request.
std::optional<Message> parseMessage(std::string_view line, Refusal& refusal);

// The key under which a request id is compared: ids of the same value compare equal whatever
// their spelling ("a" and "\u0061"); a string id never equals a number id.
std::string idKey(std::string_view idJson);

std::string resultMessage(std::string_view id, std::string_view result);
std::string errorMessage(std::string_view id, ErrorCode code, std::string_view message);
std::string notificationMessage(std::string_view method, std::string_view params);
std::string requestMessage(std::string_view id, std::string_view method, std::string_view params);

}  // namespace lvg::mcp
