// The download-link check on arbitrary links: an accepted link lands on the configured origin,
// below /v1/files/, without a fragment and without a ".." that could climb out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "gateway/client.h"
#include "transfer/download.h"

namespace {

std::string decodePercent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lvg;
  static gateway::Client* client = [] {
    auto c = gateway::New("https://gateway.example.com:8443",
                          "fuzz-key-0123456789abcdefghijklmnopqrstuv", nullptr);
    return new gateway::Client(std::move(*c));
  }();
  std::string_view link(reinterpret_cast<const char*>(data), size);
  auto r = transfer::resolveFileURL(*client, link);
  if (!r) {
    return 0;
  }
  // The link's own escaping is kept, so the prefix is judged on the decoded path.
  const std::string origin = "https://gateway.example.com:8443";
  CHECK(r->rfind(origin + "/", 0) == 0);
  std::string_view rest = std::string_view(*r).substr(origin.size());
  std::string_view path = rest.substr(0, rest.find('?'));
  CHECK(path.find('#') == std::string_view::npos);
  std::string decoded = decodePercent(path);
  CHECK(decoded.rfind("/v1/files/", 0) == 0);
  CHECK(decoded.find("..") == std::string::npos);
  // The query travels unchanged (an empty fragment after it is no fragment).
  size_t q = link.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = link.substr(q, link.find('#', q) - q);
    CHECK(r->size() >= query.size());
    CHECK(r->compare(r->size() - query.size(), std::string::npos, query) == 0);
  }
  return 0;
}
