#include "config/address.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <memory>

#include "util/unicode.h"

namespace lvg::config {

const std::array<std::string_view, 3> loopbackHosts = {"localhost", "127.0.0.1", "::1"};

namespace {

using util::plainError;

struct UriDeleter {
  void operator()(UriUriA* u) const {
    uriFreeUriMembersA(u);
    delete u;
  }
};
using UriPtr = std::unique_ptr<UriUriA, UriDeleter>;

bool present(const UriTextRangeA& r) { return r.first != nullptr; }

std::string_view span(const char* first, const char* afterLast) {
  return std::string_view(first, static_cast<size_t>(afterLast - first));
}

// Percent escapes decoded; "%00" becomes a NUL byte, so the end pointer decides the length.
// The text has passed the parser, so every "%" starts a valid escape.
std::string unescape(std::string_view s) {
  std::string buf(s);
  buf.push_back('\0');
  const char* end = uriUnescapeInPlaceExA(buf.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  buf.resize(static_cast<size_t>(end - buf.data()));
  return buf;
}

// A character that a host may hold as it is (RFC 3986 unreserved and sub-delims).
bool isPlainHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Escapes in the host must decode to characters that the host could hold as written: the
// origin is stored and parsed again, so a decoded "@", "/", ":", "%", control or non-ASCII
// byte would change its meaning or make the stored file unreadable.
bool hostEscapesPlain(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      std::string decoded = unescape(raw.substr(i, 3));
      if (decoded.size() != 1 || !isPlainHostChar(static_cast<unsigned char>(decoded[0]))) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

// The host name of a host part: port and IPv6 brackets dropped.
std::string_view hostName(std::string_view hostPart) {
  size_t colon = hostPart.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = hostPart.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      hostPart = hostPart.substr(0, colon);
    }
  }
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  }
  return hostPart;
}

}  // namespace

bool isLoopbackHost(std::string_view hostPart) {
  std::string lower = util::asciiLower(hostName(hostPart));
  return std::find(loopbackHosts.begin(), loopbackHosts.end(), lower) != loopbackHosts.end();
}

util::Result<std::string> normalizeGatewayURL(std::string_view address) {
  std::string_view text = util::trim(address);
  if (text.empty()) {
    return plainError("服务地址不能为空");
  }

  UriPtr uri(new UriUriA{});
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(uri.get(), text.data(), text.data() + text.size(), &errorPos) !=
      URI_SUCCESS) {
    return plainError("服务地址无法解析，应形如 " + std::string(kExampleGatewayURL));
  }

  // uriparser's host range leaves out the brackets of an IPv6 literal, so the host part as
  // written is taken from the raw authority: from just after "//" to the first "/", "?" or
  // "#", without the user information up to an "@".
  const char* const end = text.data() + text.size();
  std::string_view authority;
  if (present(uri->hostText)) {
    const char* start = (present(uri->scheme) ? uri->scheme.afterLast + 1 : text.data()) + 2;
    const char* stop =
        std::find_if(start, end, [](char c) { return c == '/' || c == '?' || c == '#'; });
    authority = span(start, stop);
  }
  size_t at = authority.rfind('@');
  std::string_view hostPartRaw =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!hostEscapesPlain(hostPartRaw)) {
    return plainError("服务地址无法解析，应形如 " + std::string(kExampleGatewayURL));
  }

  std::string scheme =
      present(uri->scheme) ? util::asciiLower(span(uri->scheme.first, uri->scheme.afterLast)) : "";
  if (scheme != "http" && scheme != "https") {
    return plainError("服务地址必须是 http 或 https");
  }

  std::string hostPart = unescape(hostPartRaw);
  if (hostPart.empty()) {
    return plainError("服务地址缺少主机名");
  }
  if (at != std::string_view::npos || present(uri->userInfo)) {
    return plainError("服务地址不允许携带凭据");
  }

  bool hasFragment = present(uri->fragment) && uri->fragment.afterLast != uri->fragment.first;
  if (present(uri->query) || hasFragment) {
    return plainError("服务地址不允许携带查询或片段");
  }

  const char* pathStart = authority.data() + authority.size();
  const char* pathStop = std::find_if(pathStart, end, [](char c) { return c == '?' || c == '#'; });
  std::string path = unescape(span(pathStart, pathStop));
  if (!path.empty() && path != "/") {
    return plainError("服务地址必须是站点根路径");
  }

  if (scheme == "http" && !isLoopbackHost(hostPart)) {
    return plainError("明文 HTTP 仅允许本机回环地址（localhost/127.0.0.1/::1）");
  }
  return scheme + "://" + hostPart;
}

util::Status validateKey(std::string_view key) {
  size_t count = util::countRunes(key);
  if (count < kMinKeyChars) {
    return plainError("Key 至少需要 " + std::to_string(kMinKeyChars) + " 个可打印字符（当前 " +
                      std::to_string(count) + " 个）");
  }
  for (size_t i = 0; i < key.size();) {
    size_t width;
    char32_t cp = util::decodeRune(key, i, width);
    if (!util::isPrintableRune(cp)) {
      return plainError("Key 含有不可打印字符");
    }
    i += width;
  }
  return {};
}

}  // namespace lvg::config
