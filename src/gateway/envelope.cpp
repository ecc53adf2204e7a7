#include "gateway/envelope.h"

#include <optional>

#include "util/json.h"

namespace lvg::gateway {
namespace {

namespace json = util::json;

struct Envelope {
  std::optional<std::string_view> data;  // raw text of the value; present even when null
  bool hasError = false;
  std::string code;
  std::string message;
};

// A text member of the error object: a string, or null for none.
bool readText(const json::Value& v, std::string& out) {
  if (v.type == json::Type::kString) {
    out = json::decodeString(v.raw);
    return true;
  }
  if (v.type == json::Type::kNull) {
    out.clear();
    return true;
  }
  return false;
}

// Member names match without regard to case; of two members with the same name the last wins.
// Any member value of the wrong type fails the whole parse.
std::optional<Envelope> parseEnvelope(std::string_view body) {
  std::optional<json::Value> top = json::parseExact(body);
  if (!top) {
    return std::nullopt;
  }
  Envelope env;
  if (top->type == json::Type::kNull) {
    return env;
  }
  bool ok = true;
  bool isObject = json::forEachMember(*top, [&](const std::string& name, const json::Value& v) {
    if (json::nameMatches(name, "data")) {
      env.data = v.raw;
    } else if (json::nameMatches(name, "error")) {
      env.hasError = false;
      env.code.clear();
      env.message.clear();
      if (v.type == json::Type::kNull) {
        return;
      }
      env.hasError = json::forEachMember(v, [&](const std::string& field, const json::Value& fv) {
        if (json::nameMatches(field, "code")) {
          ok = readText(fv, env.code) && ok;
        } else if (json::nameMatches(field, "message")) {
          ok = readText(fv, env.message) && ok;
        }
      });
      ok = env.hasError && ok;
    }
  });
  if (!isObject || !ok) {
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
