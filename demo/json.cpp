/*
 * Reads and writes JSON for the gateway. A recursive-descent Parser walks a string_view with one
 * cursor, checks UTF-8 and nesting depth as it goes, and builds a tree of Value nodes whose
 * numbers keep their written digits until integer() converts them. appendString and Writer go the
 * other way: Writer keeps one comma flag per open container, plus a flag after key() so the value
 * that follows gets no comma. utf8Length is the one UTF-8 check shared by the parser, the string
 * writer and validUtf8.
 */
#include "json.h"

#include <cstdio>
#include <limits>

namespace lvg::demo::json {
namespace {

// The top value is parsed at depth 0 and each array item or member value one deeper, so in [[1]]
// the 1 sits at depth 2; a value reached at depth 65 is refused before its first byte is looked
// at.
constexpr int kMaxDepth = 64;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t utf8Length(std::string_view s, size_t i, char32_t& cp) {
  // Reads bytes as unsigned so the masks below work on bytes from 0x80 up, where char may be
  // signed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  char32_t min;
  // The lead byte picks the length: 0xC3 masked with 0xE0 gives 0xC0, so len is 2 with payload
  // bits 0x03; continuation bytes 0x80 to 0xBF and bytes from 0xF8 up fall to the else branch and
  // are invalid.
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid rather than read past the end.
  if (i + len > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum refuses overlong forms (C0 80 decodes to 0, below 0x80), and the other tests
  // refuse values past U+10FFFF and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Expects a valid code point; from string() that is a non-surrogate up to 0xFFFF or a joined pair
// up to 0x10FFFF. U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The whole text must be one value: "1 2" parses 1, then fails on the leftover 2.
  std::optional<Value> document() {
    Value v;
    skipSpace();
    if (!value(v, 0)) {
      return std::nullopt;
    }
    skipSpace();
    if (pos_ != s_.size()) {
      return std::nullopt;
    }
    return v;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // substr clamps at the end, so a short tail such as "tru" compares unequal instead of throwing.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  // Any first byte not listed is tried as a number, which fails on anything that is not a digit or
  // minus sign.
  bool value(Value& v, int depth) {
    if (depth > kMaxDepth || pos_ >= s_.size()) {
      return false;
    }
    char c = s_[pos_];
    if (c == '{') {
      return object(v, depth);
    }
    if (c == '[') {
      return array(v, depth);
    }
    if (c == '"') {
      v.type = Value::Type::kString;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.type = Value::Type::kBool;
      v.boolean = c == 't';
      return literal(v.boolean ? "true" : "false");
    }
    if (c == 'n') {
      v.type = Value::Type::kNull;
      return literal("null");
    }
    return number(v);
  }

  // Names are kept in order with duplicates; find() picks the last. After a comma the loop
  // requires a quote, so {"a":1,} fails.
  bool object(Value& v, int depth) {
    v.type = Value::Type::kObject;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string name;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(name)) {
        return false;
      }
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') {
        return false;
      }
      ++pos_;
      skipSpace();
      Value member;
      if (!value(member, depth + 1)) {
        return false;
      }
      v.names.push_back(std::move(name));
      v.items.push_back(std::move(member));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // [1,] fails because the value after the comma starts with ']' and number() refuses it.
  bool array(Value& v, int depth) {
    v.type = Value::Type::kArray;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      Value item;
      if (!value(item, depth + 1)) {
        return false;
      }
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) {
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        out |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        out |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }

  // Unescaped bytes are copied one validated UTF-8 sequence at a time; raw control bytes below
  // 0x20 must arrive escaped.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return false;
      }
      if (c != '\\') {
        char32_t cp;
        size_t len = utf8Length(s_, pos_, cp);
        if (len == 0) {
          return false;
        }
        out.append(s_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      if (++pos_ >= s_.size()) {
        return false;
      }
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) {
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  // Follows the JSON number grammar without converting: "-", ".5" and "1." fail, and in "01" only
  // the 0 is taken, so [01] then fails on the 1.
  bool number(Value& v) {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        ++pos_;
      }
      return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') {
      ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        return false;
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        ++pos_;
      }
      if (!digits()) {
        return false;
      }
    }
    v.type = Value::Type::kNumber;
    v.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Scans every member so that the last of duplicate names wins; lookup is linear.
const Value* Value::find(std::string_view name) const {
  const Value* found = nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      found = &items[i];
    }
  }
  return found;
}

// Only plain digits with an optional minus reach the loop, so "1e3" is refused even though it is
// whole. The check before each step keeps magnitude * 10 + digit within uint64.
std::optional<int64_t> Value::integer() const {
  if (type != Type::kNumber || text.find_first_of(".eE") != std::string::npos) {
    return std::nullopt;
  }
  bool negative = text[0] == '-';
  uint64_t magnitude = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // "-9223372036854775808" has magnitude kMax + 1, which cannot be negated as int64, so it maps
  // straight to the minimum.
  if (negative) {
    if (magnitude > kMax + 1) {
      return std::nullopt;
    }
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) {
    return std::nullopt;
  }
  return static_cast<int64_t>(magnitude);
}

std::optional<Value> parse(std::string_view text) { return Parser(text).document(); }

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else {
      char32_t cp;
      size_t len = utf8Length(s, i, cp);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
    }
  }
  out += '"';
}

// Called before every key and value. Right after a key the value needs no comma; inside a
// container the first item sets the flag and each later one writes a comma first; at top level
// nothing is written. beginObject, key("a"), number(1), key("b") writes {"a":1,"b":.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needComma_.empty()) {
    if (needComma_.back()) {
      out_ += ',';
    }
    needComma_.back() = true;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  needComma_.push_back(false);
  return *this;
}

// Pops without checking which kind of container is open, so callers must pair begin and end calls.
Writer& Writer::endObject() {
  needComma_.pop_back();
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  needComma_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  needComma_.pop_back();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  appendString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::number(int64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

// Counts every byte that is not a continuation byte, so C3 A9 counts 1; on invalid UTF-8 the count
// is not meaningful.
size_t countCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

// Fails at the first byte where no valid sequence starts; an empty text is valid.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = utf8Length(s, i, cp);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace lvg::demo::json
