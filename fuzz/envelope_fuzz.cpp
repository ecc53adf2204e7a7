// The envelope decoder on arbitrary answers: it returns data only for a 2xx status, the data is
// one JSON value taken from the body, and every failure is a gateway error with the status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "gateway/envelope.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lvg;
  if (size < 2) {
    return 0;
  }
  int status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto r = gateway::decodeEnvelope(status, std::string(body));
  if (r) {
    CHECK(status / 100 == 2);
    CHECK(util::json::valid(*r));
    CHECK(body.find(*r) != std::string_view::npos);
    CHECK(util::json::valid(body));
  } else {
    CHECK(r.error().isApi());
    CHECK(r.error().status == status);
    CHECK(!r.error().text().empty());
  }
  return 0;
}
