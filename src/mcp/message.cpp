#include "mcp/message.h"

#include "util/json.h"
#include "util/unicode.h"

namespace lvg::mcp {
namespace {

namespace json = util::json;

std::string jsonString(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

bool validId(const json::Value& v) {
  return v.type == json::Type::kString || v.type == json::Type::kNumber;
}

}  // namespace

std::optional<Message> parseMessage(std::string_view line, Refusal& refusal) {
  if (!util::validUtf8(line)) {
    refusal = {ErrorCode::kParseError, "Parse error: the message is not UTF-8"};
    return std::nullopt;
  }
  auto root = json::parseExact(line);
  if (!root) {
    refusal = {ErrorCode::kParseError, "Parse error: the message is not JSON"};
    return std::nullopt;
  }
  if (root->type != json::Type::kObject) {
    refusal = {ErrorCode::kInvalidRequest, "Invalid request: a message is one JSON object"};
    return std::nullopt;
  }
  std::optional<json::Value> version, id, method, params, result, error;
  json::forEachMember(*root, [&](const std::string& name, const json::Value& v) {
    if (name == "jsonrpc") {
      version = v;
    } else if (name == "id") {
      id = v;
    } else if (name == "method") {
      method = v;
    } else if (name == "params") {
      params = v;
    } else if (name == "result") {
      result = v;
    } else if (name == "error") {
      error = v;
    }
  });
  refusal = {ErrorCode::kInvalidRequest, "Invalid request", "null"};
  if (id && validId(*id)) {
    refusal.id = std::string(id->raw);
  }
  if (!version || version->type != json::Type::kString ||
      json::decodeString(version->raw) != "2.0") {
    refusal.message = "Invalid request: \"jsonrpc\" must be \"2.0\"";
    return std::nullopt;
  }
  if (id && !validId(*id)) {
    refusal.message = "Invalid request: \"id\" must be a string or a number";
    return std::nullopt;
  }
  Message m;
  if (method) {
    if (method->type != json::Type::kString) {
      refusal.message = "Invalid request: \"method\" must be a string";
      return std::nullopt;
    }
    if (params && params->type != json::Type::kObject) {
      refusal.code = ErrorCode::kInvalidParams;
      refusal.message = "Invalid params: \"params\" must be an object";
      // A notification is never answered, not even with an error.
      refusal.answer = id.has_value();
      return std::nullopt;
    }
    m.kind = id ? Message::Kind::kRequest : Message::Kind::kNotification;
    m.method = json::decodeString(method->raw);
    m.params = params ? std::string(params->raw) : "{}";
    if (id) {
      m.id = std::string(id->raw);
    }
    return m;
  }
  if (id && (result.has_value() != error.has_value())) {
    m.kind = Message::Kind::kResponse;
    m.id = std::string(id->raw);
    if (result) {
      m.params = std::string(result->raw);
    } else {
      m.error = std::string(error->raw);
    }
    return m;
  }
  refusal.message = "Invalid request: neither a request, a notification nor a response";
  return std::nullopt;
}

std::string idKey(std::string_view idJson) {
  auto v = json::parseExact(idJson);
  if (v && v->type == json::Type::kString) {
    return "s" + json::decodeString(v->raw);
  }
  return "n" + std::string(idJson);
}

std::string resultMessage(std::string_view id, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id).append(R"(,"result":)").append(result).append("}");
  return out;
}

std::string errorMessage(std::string_view id, ErrorCode code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id).append(R"(,"error":{"code":)").append(std::to_string(static_cast<int>(code)));
  out.append(R"(,"message":)").append(jsonString(message)).append("}}");
  return out;
}

std::string notificationMessage(std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  out.append(jsonString(method)).append(R"(,"params":)").append(params).append("}");
  return out;
}

std::string requestMessage(std::string_view id, std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id).append(R"(,"method":)").append(jsonString(method));
  out.append(R"(,"params":)").append(params).append("}");
  return out;
}

}  // namespace lvg::mcp
