// The address and key rules on arbitrary text: an accepted address is an origin that is
// accepted again unchanged; an accepted key has at least 32 printable characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "config/address.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lvg;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  auto origin = config::normalizeGatewayURL(s);
  if (origin) {
    const std::string& o = *origin;
    CHECK(o.rfind("http://", 0) == 0 || o.rfind("https://", 0) == 0);
    std::string_view rest = std::string_view(o).substr(o.find("://") + 3);
    CHECK(!rest.empty());
    CHECK(rest.find_first_of("/?#@") == std::string_view::npos);
    auto again = config::normalizeGatewayURL(o);
    CHECK(again.ok() && *again == o);
    auto slash = config::normalizeGatewayURL(o + "/");
    CHECK(slash.ok() && *slash == o);
  } else {
    CHECK(!origin.error().text().empty());
  }

  auto key = config::validateKey(s);
  if (key) {
    CHECK(util::countRunes(s) >= config::kMinKeyChars);
  } else {
    // The message never repeats the key (a key longer than any message cannot hide in one).
    CHECK(s.size() <= 96 || key.error().text().find(s) == std::string::npos);
  }
  return 0;
}
