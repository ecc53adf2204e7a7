// Properties of the JSON toolkit on arbitrary bytes: the validator, the reader and the
// re-indenter agree, spans stay inside the input, and re-indentation keeps every token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "util/json.h"
#include "util/unicode.h"

namespace {

// Compares addresses, so it holds only for a view into the same buffer, never for an equal copy.
bool inside(std::string_view outer, std::string_view inner) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

// Members are checked down to depth 5 only, which bounds the recursion on deeply nested input.
void checkMembers(std::string_view input, const lvg::util::json::Value& v, int depth) {
  using namespace lvg::util::json;
  CHECK(inside(input, v.raw));
  if (v.type == Type::kString) {
    CHECK(lvg::util::validUtf8(decodeString(v.raw)));
  }
  if (depth > 4) {
    return;
  }
  forEachMember(v, [&](const std::string& name, const Value& m) {
    CHECK(lvg::util::validUtf8(name));
    checkMembers(input, m, depth + 1);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lvg::util::json;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  bool ok = valid(s);
  auto exact = parseExact(s);
  // The validator, the exact parser and the re-indenter must all accept or all refuse the same
  // bytes.
  CHECK(ok == exact.has_value());
  auto indented = reindent(s);
  CHECK(ok == indented.has_value());
  if (ok) {
    CHECK(valid(*indented));
    // Comparing compacted forms shows that re-indenting changed whitespace alone.
    CHECK(lvg::util::json::compact(*indented) == lvg::util::json::compact(s));
    // Re-indenting is idempotent on its own output.
    auto again = reindent(*indented);
    CHECK(again.has_value() && *again == *indented);
    checkMembers(s, *exact, 0);
    int64_t n;
    if (exact->type == Type::kNumber && toInt64(exact->raw, n)) {
      // "-0" is the one exception allowed, because its integer 0 prints back as "0".
      CHECK(std::to_string(n) == exact->raw || exact->raw == "-0");
    }
  }
  // parseFirst may accept input with bytes after the first value, but the span it returns must
  // still lie in the input and be valid on its own.
  if (auto first = parseFirst(s)) {
    CHECK(inside(s, first->raw));
    CHECK(valid(first->raw));
  }
  std::string encoded;
  appendString(encoded, s);
  CHECK(valid(encoded));
  CHECK(lvg::util::validUtf8(encoded));
  // Encoding must yield valid JSON even from invalid UTF-8, but it round-trips exactly only when
  // the input was valid UTF-8.
  if (lvg::util::validUtf8(s)) {
    CHECK(decodeString(encoded) == s);
  }
  return 0;
}
