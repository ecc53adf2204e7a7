// The download-link check on arbitrary links, judged on the URL as libcurl itself parses it (as
// the transfer will): an accepted link lands on the configured scheme, host and port, with no
// user information and no fragment, on a path that decodes to the link's own decoded path below
// /v1/files/ without a ".." that could climb out, and with the link's query unchanged.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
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

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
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
  CHECK(r->rfind("https://gateway.example.com:8443/", 0) == 0);

  // libcurl's reading of the URL, with the flags of the transfer's own parse.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  CHECK(u != nullptr);
  CHECK(curl_url_set(u.get(), CURLUPART_URL, r->c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
        CURLUE_OK);
  CHECK(part(u.get(), CURLUPART_SCHEME) == "https");
  CHECK(part(u.get(), CURLUPART_HOST) == "gateway.example.com");
  CHECK(part(u.get(), CURLUPART_PORT) == "8443");
  CHECK(!part(u.get(), CURLUPART_USER));
  CHECK(!part(u.get(), CURLUPART_PASSWORD));
  CHECK(!part(u.get(), CURLUPART_OPTIONS));
  CHECK(!part(u.get(), CURLUPART_ZONEID));
  CHECK(!part(u.get(), CURLUPART_FRAGMENT));

  // The path decodes to exactly the path that was checked, which lies below the prefix.
  std::string checked = decodePercent(link.substr(0, link.find_first_of("?#")));
  CHECK(checked.rfind("/v1/files/", 0) == 0);
  CHECK(checked.find("..") == std::string::npos);
  auto path = part(u.get(), CURLUPART_PATH);
  CHECK(path && decodePercent(*path) == checked);

  // The query travels unchanged (an empty fragment after it is no fragment); libcurl reports a
  // bare "?" as an empty query, so the URL text must keep it.
  size_t q = link.find('?');
  std::string_view query;
  if (q != std::string_view::npos) {
    query = link.substr(q + 1, link.find('#', q) - q - 1);
    CHECK(r->compare(r->size() - query.size() - 1, std::string::npos, "?" + std::string(query)) ==
          0);
  }
  CHECK(part(u.get(), CURLUPART_QUERY).value_or("") == query);
  return 0;
}
