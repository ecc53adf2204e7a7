/*
 * Turns one line of JSON-RPC text into a Message or a Refusal, and builds the text of outgoing
 * messages. parseMessage checks UTF-8, then parses the whole line, then collects the top object's
 * members with exactMembers. It then scans the raw line with hasDuplicateMember for a name
 * repeated in any object at any depth, leaving out the arguments of a tools/call. Only after that
 * does it check the version, the id and which kind of message this is. The builders join JSON text
 * as given: ids, params and results go in verbatim, and only method names and error messages are
 * escaped through jsonString.
 */
#include "mcp/message.h"

#include <algorithm>
#include <set>

#include "util/json.h"
#include "util/unicode.h"

namespace lvg::mcp {
namespace {

namespace json = util::json;

// Quotes and escapes free text as a JSON string literal, for method names and error messages,
// which are not JSON already.
std::string jsonString(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

// Only strings and numbers count; any other type, null included, is refused.
bool validId(const json::Value& v) {
  return v.type == json::Type::kString || v.type == json::Type::kNumber;
}

}  // namespace

// Every member is kept, repeats included, so findMember sees the first of two equal names; each
// new name is compared with all earlier ones.
bool exactMembers(const json::Value& v, std::vector<Member>& out) {
  out.clear();
  bool unique = true;
  // The result of forEachMember reports whether `v` was an object at all.
  bool object = json::forEachMember(v, [&](const std::string& name, const json::Value& value) {
    for (const Member& m : out) {
      unique = unique && m.name != name;
    }
    out.push_back({name, value});
  });
  return object && unique;
}

// Linear search, first match wins; the pointer refers into `members` and lasts only while that
// vector is unchanged.
const json::Value* findMember(const std::vector<Member>& members, std::string_view name) {
  for (const Member& m : members) {
    if (m.name == name) {
      return &m.value;
    }
  }
  return nullptr;
}

// Elements are appended to `out`, which is not cleared first. The scan starts at 1, just past the
// '['. For "[1, 2]" it parses 1, skips the comma and the space, parses 2, and stops at ']'. The
// text is taken as valid JSON, so a comma is skipped when present but is not required.
bool arrayElements(const json::Value& v, std::vector<json::Value>& out) {
  if (v.type != json::Type::kArray) {
    return false;
  }
  // Skips the four characters JSON counts as whitespace.
  auto ws = [&v](size_t& pos) {
    while (pos < v.raw.size() &&
           (v.raw[pos] == ' ' || v.raw[pos] == '\t' || v.raw[pos] == '\n' || v.raw[pos] == '\r')) {
      ++pos;
    }
  };
  size_t pos = 1;
  for (;;) {
    ws(pos);
    if (pos >= v.raw.size() || v.raw[pos] == ']') {
      return true;
    }
    auto element = json::parseValue(v.raw, pos);
    if (!element) {
      return false;
    }
    out.push_back(*element);
    ws(pos);
    if (pos < v.raw.size() && v.raw[pos] == ',') {
      ++pos;
    }
  }
}

// A token scan, not a parse, so it relies on `text` being valid JSON. Each '{' or '[' pushes a
// frame and each closing bracket pops one. Only an object frame that expects a name records
// strings.
bool hasDuplicateMember(std::string_view text, size_t skipBegin, size_t skipEnd) {
  // One pass over the tokens: each open object keeps the names it has seen.
  struct Frame {
    bool object;
    bool expectName;
    std::set<std::string> names;
  };
  std::vector<Frame> open;
  for (size_t pos = 0; pos < text.size();) {
    // The skip happens only when a token boundary falls exactly on skipBegin. A whole value is
    // passed over, brackets included, so the frame stack stays balanced.
    if (pos == skipBegin && skipEnd > skipBegin) {
      pos = skipEnd;
      continue;
    }
    const char c = text[pos];
    if (c == '"') {
      const size_t start = pos++;
      while (pos < text.size() && text[pos] != '"') {
        // A backslash takes the next byte with it, so an escaped quote does not end the string.
        pos += text[pos] == '\\' ? 2 : 1;
      }
      ++pos;
      // A string is a name only right after '{' or ','. Value strings and strings inside arrays
      // are never taken as names.
      if (!open.empty() && open.back().object && open.back().expectName) {
        open.back().expectName = false;
        if (!open.back().names.insert(json::decodeString(text.substr(start, pos - start))).second) {
          return true;
        }
      }
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back({c == '{', c == '{', {}});
    } else if ((c == '}' || c == ']') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().object) {
      open.back().expectName = true;
    }
    ++pos;
  }
  return false;
}

// The plain integer path is tried first. Otherwise the number becomes a digit string times a power
// of ten. For "-2.50e1" the digits are "250" and the scale is -2+1 = -1. Dropping a trailing zero
// gives "25" at scale 0, so the result is -25.
bool integerNumber(std::string_view raw, int64_t& out) {
  if (json::toInt64(raw, out)) {
    return true;
  }
  // sign digits [. digits] [e [sign] digits], already known to be a valid JSON number
  size_t pos = 0;
  const bool negative = !raw.empty() && raw[0] == '-';
  pos += negative ? 1 : 0;
  std::string digits;
  while (pos < raw.size() && raw[pos] >= '0' && raw[pos] <= '9') {
    digits.push_back(raw[pos++]);
  }
  int64_t scale = 0;  // the value is digits * 10^scale
  if (pos < raw.size() && raw[pos] == '.') {
    for (++pos; pos < raw.size() && raw[pos] >= '0' && raw[pos] <= '9'; ++pos) {
      digits.push_back(raw[pos]);
      --scale;
    }
  }
  if (pos < raw.size() && (raw[pos] == 'e' || raw[pos] == 'E')) {
    ++pos;
    bool negExp = false;
    if (pos < raw.size() && (raw[pos] == '+' || raw[pos] == '-')) {
      negExp = raw[pos++] == '-';
    }
    int64_t e = 0;
    for (; pos < raw.size() && raw[pos] >= '0' && raw[pos] <= '9'; ++pos) {
      // The exponent is capped so it cannot overflow. Any scale beyond ±19 is refused or reduced
      // to zero anyway.
      e = std::min<int64_t>(e * 10 + (raw[pos] - '0'), 100000);
    }
    scale += negExp ? -e : e;
  }
  if (pos != raw.size() || digits.empty()) {
    return false;
  }
  // Leading zeros are dropped so the digit count measures size. With npos clamped, "0.0e5" loses
  // every digit and reads as 0.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  // Trailing zeros move into the scale: 1500e-2 is 15.
  while (!digits.empty() && digits.back() == '0' && scale < 0) {
    digits.pop_back();
    ++scale;
  }
  if (digits.empty()) {
    out = 0;
    return true;
  }
  // A negative scale left over means a fractional part that is not zero: "2501e-2" keeps "2501" at
  // scale -2 and is refused. More than 19 digits cannot fit in int64.
  if (scale < 0 || static_cast<int64_t>(digits.size()) + scale > 19) {
    return false;
  }
  digits.append(static_cast<size_t>(scale), '0');
  // The range check is left to toInt64. "92233720368547758070e-1" becomes 19 digits at scale 0,
  // which is INT64_MAX.
  return json::toInt64((negative ? "-" : "") + digits, out);
}

std::optional<Message> parseMessage(std::string_view line, Refusal& refusal) {
  if (!util::validUtf8(line)) {
    refusal = {ErrorCode::kParseError, "Parse error: the message is not UTF-8"};
    return std::nullopt;
  }
  auto root = json::parseExact(line);
  if (!root) {
    refusal = {ErrorCode::kParseError, "Parse error: the message is not JSON"};
    return std::nullopt;
  }
  if (root->type != json::Type::kObject) {
    refusal = {ErrorCode::kInvalidRequest, "Invalid request: a message is one JSON object"};
    return std::nullopt;
  }
  std::vector<Member> members;
  const bool unique = exactMembers(*root, members);
  const json::Value* version = findMember(members, "jsonrpc");
  const json::Value* id = findMember(members, "id");
  const json::Value* method = findMember(members, "method");
  const json::Value* params = findMember(members, "params");
  const json::Value* result = findMember(members, "result");
  const json::Value* error = findMember(members, "error");
  // These defaults hold for every later refusal, so each later branch only changes the message or
  // the code. The answer flag keeps its default of true.
  refusal = {ErrorCode::kInvalidRequest, "Invalid request", "null"};
  size_t ids = 0;
  for (const Member& member : members) {
    ids += member.name == "id" ? 1 : 0;
  }
  // The id is echoed only when exactly one valid "id" member exists. With two ids the refusal
  // answers to null.
  if (ids == 1 && validId(*id)) {
    refusal.id = std::string(id->raw);
  }
  if (!unique) {
    refusal.message = "Invalid request: a member name appears twice";
    // Only a message with a method and no id looks like a notification, and that one goes
    // unanswered.
    refusal.answer = method == nullptr || id != nullptr;
    return std::nullopt;
  }
  // The arguments of a tool call are the call's to judge (a tool error the model can read).
  size_t skipBegin = 0;
  size_t skipEnd = 0;
  if (method && params && method->type == json::Type::kString &&
      json::decodeString(method->raw) == "tools/call") {
    std::vector<Member> inner;
    exactMembers(*params, inner);
    if (const json::Value* args = findMember(inner, "arguments")) {
      // The arguments value's raw text lies inside `line`, so the pointer difference gives its
      // offset. Duplicates inside it are left for the tool call to report.
      skipBegin = static_cast<size_t>(args->raw.data() - line.data());
      skipEnd = skipBegin + args->raw.size();
    }
  }
  if (hasDuplicateMember(line, skipBegin, skipEnd)) {
    refusal.message = "Invalid request: a member name appears twice";
    refusal.answer = method == nullptr || id != nullptr;
    return std::nullopt;
  }
  if (!version || version->type != json::Type::kString ||
      json::decodeString(version->raw) != "2.0") {
    refusal.message = "Invalid request: \"jsonrpc\" must be \"2.0\"";
    return std::nullopt;
  }
  if (id && !validId(*id)) {
    refusal.message = "Invalid request: \"id\" must be a string or a number";
    return std::nullopt;
  }
  Message m;
  if (method) {
    if (method->type != json::Type::kString) {
      refusal.message = "Invalid request: \"method\" must be a string";
      return std::nullopt;
    }
    if (params && params->type != json::Type::kObject) {
      refusal.code = ErrorCode::kInvalidParams;
      refusal.message = "Invalid params: \"params\" must be an object";
      // A notification is never answered, not even with an error.
      refusal.answer = id != nullptr;
      return std::nullopt;
    }
    m.kind = id ? Message::Kind::kRequest : Message::Kind::kNotification;
    m.method = json::decodeString(method->raw);
    m.params = params ? std::string(params->raw) : "{}";
    if (id) {
      m.id = std::string(id->raw);
    }
    return m;
  }
  // A response needs an id and exactly one of "result" and "error". Both of them, or neither,
  // falls through to the refusal.
  if (id && ((result != nullptr) != (error != nullptr))) {
    m.kind = Message::Kind::kResponse;
    m.id = std::string(id->raw);
    if (result) {
      m.params = std::string(result->raw);
    } else {
      m.error = std::string(error->raw);
    }
    return m;
  }
  refusal.message = "Invalid request: neither a request, a notification nor a response";
  return std::nullopt;
}

std::string idKey(std::string_view idJson) {
  auto v = json::parseExact(idJson);
  if (v && v->type == json::Type::kString) {
    return "s" + json::decodeString(v->raw);
  }
  return "n" + std::string(idJson);
}

// The id and result must already be JSON text. errorMessage below builds, for id 7 and
// kMethodNotFound, {"jsonrpc":"2.0","id":7,"error":{"code":-32601,...}}.
std::string resultMessage(std::string_view id, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id).append(R"(,"result":)").append(result).append("}");
  return out;
}

std::string errorMessage(std::string_view id, ErrorCode code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id).append(R"(,"error":{"code":)").append(std::to_string(static_cast<int>(code)));
  out.append(R"(,"message":)").append(jsonString(message)).append("}}");
  return out;
}

std::string notificationMessage(std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  out.append(jsonString(method)).append(R"(,"params":)").append(params).append("}");
  return out;
}

std::string requestMessage(std::string_view id, std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id).append(R"(,"method":)").append(jsonString(method));
  out.append(R"(,"params":)").append(params).append("}");
  return out;
}

}  // namespace lvg::mcp
