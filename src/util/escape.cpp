/*
 * Turns bytes into URL text: percentEscape keeps ASCII letters, digits and a caller's set and
 * writes every other byte as %XX, escapePathSegment fixes that set for one path segment, and
 * hexLower prints bytes as lower-case hex pairs.
 */
#include "util/escape.h"

namespace lvg::util {

std::string percentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the unsigned cast a byte above 0x7F would shift to a negative index; 0xE9 gives 14
    // and 9, so "%E9".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpper[c >> 4]);
      out.push_back(kUpper[c & 0xF]);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) { return percentEscape(s, "-_.~$&+:=@"); }

std::string hexLower(const unsigned char* data, size_t len) {
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kLower[data[i] >> 4];
    out[2 * i + 1] = kLower[data[i] & 0xF];
  }
  return out;
}

}  // namespace lvg::util
