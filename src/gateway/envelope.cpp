#include "gateway/envelope.h"

#include <functional>
#include <optional>

#include "util/json_record.h"

namespace lvg::gateway {
namespace {

namespace json = util::json;

struct Envelope {
  std::optional<std::string_view> data;  // raw text of the value; present even when null
  bool hasError = false;
  std::string code;
  std::string message;
};

// A text member of the error object: a string, or null for none (which empties it).
std::function<bool(const json::Value&)> errorText(std::string& out) {
  return [&out](const json::Value& v) {
    if (v.type == json::Type::kString) {
      out = json::decodeString(v.raw);
      return true;
    }
    if (v.type == json::Type::kNull) {
      out.clear();
      return true;
    }
    return false;
  };
}

// Of two members with the same name the last wins; any member value of the wrong type fails the
// whole parse.
std::optional<Envelope> parseEnvelope(std::string_view body) {
  Envelope env;
  json::Fields error;
  error.custom("code", errorText(env.code)).custom("message", errorText(env.message));
  bool ok = json::Fields()
                .raw("data", &env.data)
                .custom("error",
                        [&](const json::Value& v) {
                          env.hasError = v.type == json::Type::kObject;
                          env.code.clear();
                          env.message.clear();
                          return v.type == json::Type::kNull || error.decode(v);
                        })
                .decode(body);
  if (!ok) {
    return std::nullopt;
  }
  return env;
}

}  // namespace

util::Result<std::string> decodeEnvelope(int status, std::string body) {
  std::optional<Envelope> env = parseEnvelope(body);
  if (status / 100 == 2) {
    if (!env) {
      return util::apiError(status, "", "网关响应不是有效的 JSON");
    }
    if (env->hasError) {
      return util::apiError(status, env->code, env->message);
    }
    if (env->data) {
      const size_t start = static_cast<size_t>(env->data->data() - body.data());
      const size_t size = env->data->size();
      body.erase(start + size);
      body.erase(0, start);
      return body;
    }
    return util::apiError(status, "", "网关响应缺少 data 字段");
  }
  if (env && env->hasError) {
    return util::apiError(status, env->code, env->message);
  }
  return util::apiError(status, "", "");
}

}  // namespace lvg::gateway
