// The demo gateway's own small JSON reader and writer. It only needs to read the request
// bodies the gateway accepts and to write the documents it answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lvg::demo::json {

struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Type type = Type::kNull;
  bool boolean = false;
  std::string text;                // the decoded string, or the number's digits as written
  std::vector<Value> items;        // array items, or object member values
  std::vector<std::string> names;  // object member names, parallel to items

  bool isObject() const { return type == Type::kObject; }
  // The last member of that name, or nullptr.
  const Value* find(std::string_view name) const;
  // The number as an integer when it is one (no fraction or exponent) within int64.
  std::optional<int64_t> integer() const;
};

// Parses a whole text as one JSON value (white space around it allowed). Strings must be
// valid UTF-8; nesting is limited to 64 levels. nullopt when the text is not JSON.
std::optional<Value> parse(std::string_view text);

// Appends a JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s);

// Builds a JSON document left to right, putting commas where they belong.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& number(int64_t n);
  Writer& boolean(bool b);
  Writer& null();

  // Shorthands for a member of an object.
  Writer& field(std::string_view name, std::string_view s) { return key(name).string(s); }
  Writer& field(std::string_view name, const char* s) { return key(name).string(s); }
  Writer& field(std::string_view name, int64_t n) { return key(name).number(n); }
  Writer& field(std::string_view name, int n) { return key(name).number(n); }
  Writer& field(std::string_view name, bool b) { return key(name).boolean(b); }

  const std::string& str() const { return out_; }

 private:
  void separate();

  std::string out_;
  std::vector<bool> needComma_;
  bool afterKey_ = false;
};

// Counts the code points of a valid UTF-8 text.
size_t countCodePoints(std::string_view s);

// True when the bytes are valid UTF-8.
bool validUtf8(std::string_view s);

}  // namespace lvg::demo::json
