/*
 * Builds errors of each kind and renders their text: plain and usage errors show their detail,
 * while gateway errors combine status, code and message, falling back to a default message for
 * each status.
 */
#include "util/error.h"

#include "util/fs.h"

namespace lvg::util {

Error plainError(std::string msg) { return Error{ErrorKind::kPlain, std::move(msg), 0, {}, {}}; }

Error sysError(std::string_view op, std::string_view path, int err) {
  Error e = plainError(opError(op, path, err));
  // The errno value is kept beside the text so that callers can decide by it.
  e.errnum = err;
  return e;
}

Error propagate(const Error& inner, std::string_view context) {
  // The inner kind is dropped: a gateway error passed through here becomes plain, keeping only its
  // text and errno value.
  Error e = plainError(std::string(context) + inner.text());
  e.errnum = inner.errnum;
  return e;
}

Error usagef(std::string msg) { return Error{ErrorKind::kUsage, std::move(msg), 0, {}, {}}; }

Error apiError(int status, std::string code, std::string message) {
  return Error{ErrorKind::kApi, {}, status, std::move(code), std::move(message)};
}

std::string_view genericStatusMessage(int status) {
  switch (status) {
    case 401:
    case 403:
      return "认证失败：请检查配置中的用户 Key";
    case 404:
      return "接口或资源不存在";
    case 413:
      return "请求体过大";
    case 429:
      return "请求过于频繁，请稍后重试";
    case 500:
    case 502:
    case 503:
    case 504:
      return "网关暂时不可用，请稍后重试";
    default:
      return "网关返回了未预期的响应";
  }
}

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::kPlain:
    case ErrorKind::kUsage:
      return detail;
    case ErrorKind::kApi: {
      // With no message and no code, a 413 gives "网关错误（HTTP 413）：请求体过大".
      std::string m = message.empty() ? std::string(genericStatusMessage(status)) : message;
      if (!code.empty()) {
        return "网关错误（HTTP " + std::to_string(status) + "，" + code + "）：" + m;
      }
      return "网关错误（HTTP " + std::to_string(status) + "）：" + m;
    }
  }
  return detail;
}

}  // namespace lvg::util
