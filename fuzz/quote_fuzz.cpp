// Quoting and the text helpers on arbitrary bytes: quoted output is valid UTF-8 without raw
// control bytes, trimming returns an inner span, counts stay within the byte length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "util/escape.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lvg::util;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string q = quote(s);
  CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  CHECK(validUtf8(q));
  for (size_t i = 0; i < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    CHECK(c >= 0x20 && c != 0x7F);
    if (c == '"') {
      CHECK(i == 0 || i == q.size() - 1 || q[i - 1] == '\\');
    }
  }

  std::string_view t = trim(s);
  CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
  CHECK(trim(t) == t);
  CHECK(isBlank(s) == t.empty());
  CHECK(countRunes(s) <= s.size());
  if (!t.empty()) {
    size_t w;
    CHECK(!isSpaceRune(decodeRune(t, 0, w)) || w == 1);
  }

  std::string e = escapePathSegment(s);
  for (char c : e) {
    CHECK(c != '/' && c != '?' && c != '#' && c != ' ' && static_cast<unsigned char>(c) < 0x80);
  }
  return 0;
}
