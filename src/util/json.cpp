/*
 * Hand-written JSON scanner that checks syntax while passing each token, unchanged, to a sink.
 * scan() runs a small state machine with a stack of open brackets and calls the sink's open,
 * close, scalar, name, colon and comma hooks. NullSink turns it into plain validation, and
 * IndentSink writes the re-indented form to a StringOut or to a ChunkedOut that flushes to a
 * Writer in bounded pieces. The public functions build on this, and decodeString, appendString,
 * toInt64 and nameMatches convert between raw spans and plain values.
 */
#include "util/json.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/unicode.h"

namespace lvg::util::json {
namespace {

// Bounds the bracket stack in scan(). An opening bracket at this depth fails the parse instead of
// growing the stack.
constexpr size_t kMaxDepth = 10000;

inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void skipWs(std::string_view s, size_t& pos) {
  while (pos < s.size() && isWs(s[pos])) {
    ++pos;
  }
}

inline bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that end the fast path inside a string: quote, backslash and controls.
struct StringStops {
  // Indexed by unsigned byte value. Bytes 0x00 to 0x1F, '"' and '\\' are true and scanString must
  // examine them; every other byte is skipped in a tight loop.
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int i = 0; i < 0x20; ++i) {
      stop[i] = true;
    }
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStops;

// s[pos] is '"'. Advances past the closing quote.
bool scanString(std::string_view s, size_t& pos) {
  const char* p = s.data();
  const size_t n = s.size();
  // Starts after the opening quote. Bytes at or above 0x80 are not stops, so UTF-8 is not checked
  // here; decodeString and appendString handle invalid sequences later.
  size_t i = pos + 1;
  for (;;) {
    while (i < n && !kStops.stop[static_cast<unsigned char>(p[i])]) {
      ++i;
    }
    if (i >= n) {
      return false;
    }
    char c = p[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c != '\\') {
      return false;  // raw control character
    }
    if (i + 1 >= n) {
      return false;
    }
    switch (p[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        break;
      case 'u':
        if (i + 6 > n || !isHex(p[i + 2]) || !isHex(p[i + 3]) || !isHex(p[i + 4]) ||
            !isHex(p[i + 5])) {
          return false;
        }
        i += 6;
        break;
      default:
        return false;
    }
  }
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Follows the JSON number grammar: an optional minus, then a single 0 or a nonzero digit with more
// digits, then an optional fraction and an optional exponent, each needing a digit. "1." and "1e"
// fail. "01" returns after the 0, and the caller then rejects the leftover 1.
bool scanNumber(std::string_view s, size_t& pos) {
  size_t i = pos;
  const size_t n = s.size();
  if (i < n && s[i] == '-') {
    ++i;
  }
  if (i >= n) {
    return false;
  }
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(s[i])) {
      ++i;
    }
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) {
      return false;
    }
    while (i < n && isDigit(s[i])) {
      ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (i >= n || !isDigit(s[i])) {
      return false;
    }
    while (i < n && isDigit(s[i])) {
      ++i;
    }
  }
  pos = i;
  return true;
}

// substr clamps at the end of s, so a cut-off word such as "tru" compares unequal instead of
// reading past the end.
bool scanLiteral(std::string_view s, size_t& pos, std::string_view word) {
  if (s.substr(pos, word.size()) != word) {
    return false;
  }
  pos += word.size();
  return true;
}

// A sink that ignores every token: plain validation.
struct NullSink {
  void open(char) {}
  void close(char, bool) {}
  void scalar(std::string_view) {}
  void name(std::string_view) {}
  void colon() {}
  void comma() {}
};

// Collects output in a string.
class StringOut {
 public:
  explicit StringOut(std::string& s) : s_(s) {}
  void put(char c) { s_.push_back(c); }
  void put(std::string_view v) { s_.append(v); }
  void spaces(size_t n) { s_.append(n, ' '); }

 private:
  std::string& s_;
};

// Hands output to a writer in pieces of a fixed size, so that memory stays bounded however
// large the re-indented form grows (deep nesting multiplies the indentation).
class ChunkedOut {
 public:
  static constexpr size_t kPiece = size_t{64} * 1024;
  explicit ChunkedOut(Writer& w) : w_(w) { buf_.reserve(kPiece); }
  void put(char c) {
    if (buf_.size() == kPiece) {
      flush();
    }
    buf_.push_back(c);
  }
  void put(std::string_view v) {
    while (!v.empty()) {
      if (buf_.size() == kPiece) {
        flush();
      }
      size_t n = std::min(v.size(), kPiece - buf_.size());
      buf_.append(v.substr(0, n));
      v.remove_prefix(n);
    }
  }
  void spaces(size_t n) {
    while (n > 0) {
      if (buf_.size() == kPiece) {
        flush();
      }
      size_t k = std::min(n, kPiece - buf_.size());
      buf_.append(k, ' ');
      n -= k;
    }
  }
  // Every flush except the last one hands over exactly kPiece bytes, because each put fills the
  // buffer to kPiece before it flushes.
  void flush() {
    if (!buf_.empty()) {
      w_.write(buf_);
      buf_.clear();
    }
  }

 private:
  Writer& w_;
  std::string buf_;
};

// Writes the re-indented form of the tokens it receives. A string whose decoded text holds
// `secret` is written anew with "***" in its place; every other token is copied unchanged.
template <class Out>
class IndentSink {
 public:
  explicit IndentSink(Out& out, std::string_view secret = {}) : out_(out), secret_(secret) {}

  // pendingOpen_ holds back the newline after an opener until the first item arrives, so an empty
  // container stays {} or [] on one line. For example, {"a":[1]} becomes five lines: {, then "a":
  // [ at two spaces, 1 at four, ] at two, and }.
  void open(char c) {
    beginItem();
    out_.put(c);
    ++depth_;
    pendingOpen_ = true;
  }
  // If pendingOpen_ is still set, nothing came in between and the closer follows the opener
  // directly. Otherwise the closer goes on its own line at the outer depth, which is why depth_ is
  // lowered first.
  void close(char c, bool /*empty*/) {
    --depth_;
    if (pendingOpen_) {
      pendingOpen_ = false;
    } else {
      newline();
    }
    out_.put(c);
  }
  void scalar(std::string_view raw) {
    beginItem();
    token(raw);
  }
  void name(std::string_view raw) {
    beginItem();
    token(raw);
  }
  // afterColon_ keeps the next value on the same line as its name instead of starting a new line.
  void colon() {
    out_.put(": ");
    afterColon_ = true;
  }
  void comma() {
    out_.put(',');
    newline();
  }

 private:
  void token(std::string_view raw) {
    // Without an escape the raw bytes are the text itself, and the writer below masks them.
    if (secret_.empty() || raw.front() != '"' || raw.find('\\') == std::string_view::npos) {
      out_.put(raw);
      return;
    }
    // Decoding first also finds a secret that the input spells with escapes.
    std::string text = decodeString(raw);
    if (text.find(secret_) == std::string::npos) {
      out_.put(raw);
      return;
    }
    // The search restarts at pos + 3, past the "***" just written, so the stars are never searched
    // again. For example, secret "ab" in "xabab" gives "x******". The text is then encoded again
    // by appendString, so its escapes may differ from the input's.
    for (size_t pos = text.find(secret_); pos != std::string::npos;
         pos = text.find(secret_, pos + 3)) {
      text.replace(pos, secret_.size(), "***");
    }
    std::string again;
    appendString(again, text);
    out_.put(again);
  }
  void beginItem() {
    if (afterColon_) {
      afterColon_ = false;
      return;
    }
    if (pendingOpen_) {
      pendingOpen_ = false;
      newline();
    }
  }
  void newline() {
    out_.put('\n');
    out_.spaces(2 * depth_);
  }

  Out& out_;
  std::string_view secret_;
  size_t depth_ = 0;
  bool pendingOpen_ = false;
  bool afterColon_ = false;
};

// The First states also accept a closing bracket right after the opener. kMemberName follows a
// comma inside an object and requires a name. kAfterValue expects ',' or the matching closer.
enum class State { kValue, kArrayFirst, kObjectFirst, kMemberName, kAfterValue };

// Scans one value starting at s[pos] (leading white space skipped), feeding tokens to sink.
template <class Sink>
bool scan(std::string_view s, size_t& pos, Sink& sink, Type* type) {
  // Innermost bracket last. Because the stack lives on the heap, nesting depth is limited by
  // kMaxDepth, not by the call stack.
  std::vector<char> stack;
  State state = State::kValue;
  bool first = true;
  for (;;) {
    // A finished value with no open container around it ends the scan. pos is left just past it,
    // and anything after it is not looked at.
    if (state == State::kAfterValue && stack.empty()) {
      return true;
    }
    skipWs(s, pos);
    if (state == State::kAfterValue) {
      if (pos >= s.size()) {
        return false;
      }
      char c = s[pos];
      if (c == ',') {
        ++pos;
        sink.comma();
        // A trailing comma fails on the next pass: "[1,]" reaches kValue with ']', and "{"a":1,}"
        // reaches kMemberName with '}'.
        state = stack.back() == '{' ? State::kMemberName : State::kValue;
      } else if ((c == ']' && stack.back() == '[') || (c == '}' && stack.back() == '{')) {
        ++pos;
        sink.close(c, false);
        stack.pop_back();
      } else {
        return false;
      }
      continue;
    }
    if (pos >= s.size()) {
      return false;
    }
    char c = s[pos];
    if (state == State::kArrayFirst && c == ']') {
      ++pos;
      sink.close(c, true);
      stack.pop_back();
      state = State::kAfterValue;
      continue;
    }
    if (state == State::kObjectFirst && c == '}') {
      ++pos;
      sink.close(c, true);
      stack.pop_back();
      state = State::kAfterValue;
      continue;
    }
    if (state == State::kObjectFirst || state == State::kMemberName) {
      if (c != '"') {
        return false;
      }
      size_t start = pos;
      if (!scanString(s, pos)) {
        return false;
      }
      sink.name(s.substr(start, pos - start));
      skipWs(s, pos);
      if (pos >= s.size() || s[pos] != ':') {
        return false;
      }
      ++pos;
      sink.colon();
      state = State::kValue;
      continue;
    }
    // A value.
    Type t;
    size_t start = pos;
    switch (c) {
      case '{':
      case '[':
        if (stack.size() >= kMaxDepth) {
          return false;
        }
        ++pos;
        stack.push_back(c);
        sink.open(c);
        // Only the outermost value sets *type; first is cleared after it, so nested values leave
        // *type alone.
        if (first && type) {
          *type = c == '{' ? Type::kObject : Type::kArray;
        }
        first = false;
        state = c == '{' ? State::kObjectFirst : State::kArrayFirst;
        continue;
      case '"':
        if (!scanString(s, pos)) {
          return false;
        }
        t = Type::kString;
        break;
      case 't':
        if (!scanLiteral(s, pos, "true")) {
          return false;
        }
        t = Type::kBool;
        break;
      case 'f':
        if (!scanLiteral(s, pos, "false")) {
          return false;
        }
        t = Type::kBool;
        break;
      case 'n':
        if (!scanLiteral(s, pos, "null")) {
          return false;
        }
        t = Type::kNull;
        break;
      default:
        if (c != '-' && !isDigit(c)) {
          return false;
        }
        if (!scanNumber(s, pos)) {
          return false;
        }
        t = Type::kNumber;
        break;
    }
    if (first && type) {
      *type = t;
    }
    first = false;
    sink.scalar(s.substr(start, pos - start));
    state = State::kAfterValue;
  }
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

}  // namespace

// Validates with NullSink and reports the type of the outermost value. raw is a view into s, so it
// stays valid only while s's storage does.
std::optional<Value> parseValue(std::string_view s, size_t& pos) {
  NullSink sink;
  skipWs(s, pos);
  size_t start = pos;
  Value v;
  if (!scan(s, pos, sink, &v.type)) {
    return std::nullopt;
  }
  v.raw = s.substr(start, pos - start);
  return v;
}

std::optional<Value> parseExact(std::string_view s) {
  size_t pos = 0;
  auto v = parseValue(s, pos);
  if (!v) {
    return std::nullopt;
  }
  skipWs(s, pos);
  if (pos != s.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<Value> parseFirst(std::string_view s) {
  size_t pos = 0;
  return parseValue(s, pos);
}

bool valid(std::string_view s) { return parseExact(s).has_value(); }

// Reserves half again the input size to allow for the added indentation. A scan that fails partway
// leaves partial text in out, and that text is dropped with nullopt.
std::optional<std::string> reindent(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  StringOut o(out);
  IndentSink<StringOut> sink(o);
  size_t pos = 0;
  skipWs(s, pos);
  if (!scan(s, pos, sink, nullptr)) {
    return std::nullopt;
  }
  // tail marks the end of the value. White space after it is copied as it is; any other text there
  // fails the whole call.
  size_t tail = pos;
  skipWs(s, pos);
  if (pos != s.size()) {
    return std::nullopt;
  }
  out.append(s.substr(tail));
  return out;
}

bool writeIndented(Writer& w, std::string_view s, std::string_view secret) {
  // Validating first means nothing reaches w when the text is invalid, and the scan below runs
  // over text already known to parse, so its result is not checked.
  if (!valid(s)) {
    return false;
  }
  ChunkedOut out(w);
  IndentSink<ChunkedOut> sink(out, secret);
  size_t pos = 0;
  skipWs(s, pos);
  scan(s, pos, sink, nullptr);
  out.put(s.substr(pos));
  out.put('\n');
  out.flush();
  return true;
}

// pos starts just after the '{' (forEachMember passes 1) and after each call sits just past the
// member's value. The comma before a member is consumed here, and at the closing '}' the name
// check fails, which ends the iteration.
bool nextMember(std::string_view obj, size_t& pos, std::string_view& nameRaw, Value& value) {
  skipWs(obj, pos);
  if (pos < obj.size() && obj[pos] == ',') {
    ++pos;
    skipWs(obj, pos);
  }
  if (pos >= obj.size() || obj[pos] != '"') {
    return false;
  }
  size_t start = pos;
  if (!scanString(obj, pos)) {
    return false;
  }
  nameRaw = obj.substr(start, pos - start);
  skipWs(obj, pos);
  if (pos >= obj.size() || obj[pos] != ':') {
    return false;
  }
  ++pos;
  auto v = parseValue(obj, pos);
  if (!v) {
    return false;
  }
  value = *v;
  return true;
}

// raw must include both quotes; they are removed without being checked. A span shorter than 2
// bytes gives an empty string.
std::string decodeString(std::string_view raw) {
  std::string out;
  if (raw.size() < 2) {
    return out;
  }
  std::string_view s = raw.substr(1, raw.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (i + 6 > s.size()) {
            return out;
          }
          auto hex4 = [&](size_t at) {
            return static_cast<char32_t>((hexVal(s[at]) << 12) | (hexVal(s[at + 1]) << 8) |
                                         (hexVal(s[at + 2]) << 4) | hexVal(s[at + 3]));
          };
          char32_t cp = hex4(i + 2);
          i += 6;
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              char32_t lo = hex4(i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                appendRune(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                continue;
              }
            }
            cp = kReplacementChar;
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = kReplacementChar;
          }
          appendRune(out, cp);
          continue;
        }
        default:
          out.push_back(e);  // " \ /
          break;
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t w;
    char32_t cp = decodeRune(s, i, w);
    // The width-1 check means a real U+FFFD in the input, which takes three bytes in UTF-8, is
    // copied as it stands. Only a byte that starts no valid sequence is replaced.
    if (cp == kReplacementChar && w == 1) {
      appendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

bool toInt64(std::string_view raw, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < raw.size() && raw[i] == '-') {
    neg = true;
    ++i;
  }
  // An empty span or a lone "-" fails. A fraction or exponent fails at its first non-digit byte.
  if (i >= raw.size()) {
    return false;
  }
  uint64_t v = 0;
  // The negative side allows one more: limit is 2^63 after a minus sign and 2^63 - 1 otherwise, so
  // both INT64_MIN and INT64_MAX parse.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (!isDigit(c)) {
      return false;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks v * 10 + d <= limit without overflow. For example, with limit 9223372036854775807 and
    // v 922337203685477580, d 7 passes and d 8 fails, since (limit - 8) / 10 is
    // 922337203685477579.
    if (v > (limit - d) / 10) {
      return false;
    }
    v = v * 10 + d;
  }
  // The negation happens in unsigned arithmetic, so v = 2^63 gives INT64_MIN without negating a
  // signed value.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Each code point of name must equal one byte of lowerName, so apart from the two folded code
// points only ASCII can match. "Name" matches "name"; "NAMEX" fails once lowerName runs out.
bool nameMatches(std::string_view name, std::string_view lowerName) {
  size_t j = 0;
  for (size_t i = 0; i < name.size();) {
    size_t w;
    char32_t cp = decodeRune(name, i, w);
    i += w;
    // Simple case folding as the wider JSON world does it: K (Kelvin) folds to k, long s to s.
    if (cp >= 'A' && cp <= 'Z') {
      cp = cp - 'A' + 'a';
    } else if (cp == 0x212A) {
      cp = 'k';
    } else if (cp == 0x017F) {
      cp = 's';
    }
    if (j >= lowerName.size() || cp != static_cast<unsigned char>(lowerName[j])) {
      return false;
    }
    ++j;
  }
  return j == lowerName.size();
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t w;
    char32_t cp = decodeRune(s, i, w);
    if (cp == kReplacementChar && w == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

// Does not validate. It tracks only whether i is inside a string, and there it copies the byte
// after a backslash so that \" does not end the string. For example, { "a" : [ 1 , 2 ] } becomes
// {"a":[1,2]}.
std::string compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    if (c == '"') {
      inString = true;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace lvg::util::json
