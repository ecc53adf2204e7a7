/*
 * Decodes and encodes UTF-8 and builds validation, White_Space trimming, character counting and
 * quoting on that decoder. decodeRune() is the shared step; validUtf8() and quote() tell an
 * invalid byte from a real U+FFFD by its width, 1 for the former and 3 for the latter. The
 * printable test uses utf8proc's general categories, and quote() relies on it to choose between
 * copying a character and escaping it.
 */
#include "util/unicode.h"

#include <utf8proc.h>

namespace lvg::util {

char32_t decodeRune(std::string_view s, size_t pos, size_t& width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  width = 1;
  if (n == 0) {
    return kReplacementChar;
  }
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    return c0;
  }
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall through to the
  // replacement at the end.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) {
      return kReplacementChar;
    }
    width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) {
      return kReplacementChar;
    }
    // The second-byte range rejects overlong forms after 0xE0 and surrogates after 0xED: ED A0 80
    // fails because 0xA0 > 0x9F.
    unsigned char lo = (c0 == 0xE0) ? 0xA0 : 0x80;
    unsigned char hi = (c0 == 0xED) ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2)) {
      return kReplacementChar;
    }
    width = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) {
      return kReplacementChar;
    }
    // After 0xF0 the second byte must be at least 0x90 to avoid overlong forms, and after 0xF4 at
    // most 0x8F to stay within U+10FFFF.
    unsigned char lo = (c0 == 0xF0) ? 0x90 : 0x80;
    unsigned char hi = (c0 == 0xF4) ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) {
      return kReplacementChar;
    }
    width = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return kReplacementChar;
}

// Example: U+00E9 becomes 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    char32_t cp = decodeRune(s, i, w);
    // A genuine U+FFFD decodes with width 3, so only width 1 marks an invalid byte.
    if (cp == kReplacementChar && w == 1) {
      return false;
    }
    i += w;
  }
  return true;
}

bool isSpaceRune(char32_t cp) {
  switch (cp) {
    case 0x20:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    char32_t cp = decodeRune(s, start, w);
    if (!isSpaceRune(cp)) {
      break;
    }
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t b = end - 1;
    // A UTF-8 character spans at most four bytes, so b stops at end - 4 or at start, whichever is
    // later, and never enters the trimmed prefix.
    size_t lim = end > start + 4 ? end - 4 : start;
    while (b > lim && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) {
      --b;
    }
    size_t w;
    char32_t cp = decodeRune(s, b, w);
    // Example: for "x\xE4\xB8", b backs up to 0xE4, which decodes with width 1, so b + w is 2, not
    // 3.
    if (b + w != end) {
      // An invalid byte at the end: it is a character of its own, not white space.
      break;
    }
    if (!isSpaceRune(cp)) {
      break;
    }
    end = b;
  }
  return s.substr(start, end - start);
}

bool isBlank(std::string_view s) { return trim(s).empty(); }

size_t countRunes(std::string_view s) {
  size_t count = 0;
  // count rises once per pass, and decodeRune() gives an invalid byte width 1, so "\xC0\x80"
  // counts 2.
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    decodeRune(s, i, w);
    i += w;
  }
  return count;
}

bool isPrintableRune(char32_t cp) {
  if (cp == 0x20) {
    return true;
  }
  // Values above U+10FFFF are not code points and never reach utf8proc.
  if (cp > 0x10FFFF) {
    return false;
  }
  // Letters, marks, numbers, punctuation and symbols pass; any other category fails, so U+00A0 and
  // U+00AD are escaped by quote().
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  }
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t cp = decodeRune(s, i, w);
    // Each invalid byte is shown on its own, so a truncated "\xE4\xB8" becomes \xe4\xb8.
    if (cp == kReplacementChar && w == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += w;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintableRune(cp)) {
      // Printable characters are copied as their original bytes, so CJK text and a real U+FFFD
      // stay readable.
      out.append(s.substr(i, w));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace lvg::util
