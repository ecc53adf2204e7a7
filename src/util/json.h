// Written by hand: the output must keep the input's tokens exactly (number digits, string
// escapes, duplicate members), which no JSON library on the system offers.
//
// A small JSON toolkit: validation, token-preserving re-indentation, a reader that hands out
// exact spans of the input, and string encoding for the client's own records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/io.h"

namespace lvg::util::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON value as an exact span of the input text (no surrounding white space).
struct Value {
  Type type = Type::kNull;
  std::string_view raw;
};

// Parses one value starting at s[pos] (white space before it skipped). On success pos is just
// past the value. Nesting deeper than 10000 levels is refused.
std::optional<Value> parseValue(std::string_view s, size_t& pos);

// The whole text must be exactly one value, with white space allowed around it.
std::optional<Value> parseExact(std::string_view s);

// The first value of the text; whatever follows it is not looked at.
std::optional<Value> parseFirst(std::string_view s);

// True when the text is exactly one JSON value (white space around it allowed).
bool valid(std::string_view s);

// Re-indents one JSON value: two spaces per level, "name": value, empty containers kept as
// {} and []; every token copied unchanged. Leading white space is dropped and trailing white
// space copied. nullopt when the text is not exactly one JSON value.
std::optional<std::string> reindent(std::string_view s);

// Writes the re-indented form of one JSON value and a line feed to `w`, in pieces of bounded
// size, whatever the depth. A string whose decoded text holds `secret` (when not empty) is
// written anew with "***" in its place. Returns false, writing nothing, when the text is not
// exactly one JSON value.
bool writeIndented(Writer& w, std::string_view s, std::string_view secret = {});

// The text without the white space between its tokens (string contents unchanged): two
// documents with the same tokens in the same order have the same compact form.
std::string compact(std::string_view s);

// Calls f(name, value) for each member of an object value, in order; name is the decoded
// member name. Returns false when obj is not an object.
template <class F>
bool forEachMember(const Value& obj, F&& f);

// Decodes a string value's raw span (with its quotes): escapes resolved, invalid UTF-8 bytes
// and lone surrogate escapes replaced by U+FFFD.
std::string decodeString(std::string_view raw);

// A number span that is an integer within int64 (no fraction, no exponent).
bool toInt64(std::string_view raw, int64_t& out);

// Member-name match without regard to letter case. `lowerName` is lower-case ASCII.
bool nameMatches(std::string_view name, std::string_view lowerName);

// Appends s as a JSON string literal. <, >, &, U+2028 and U+2029 are written as \u escapes;
// bytes that are not valid UTF-8 become \ufffd.
void appendString(std::string& out, std::string_view s);

// Internal helper of forEachMember: parses the member at obj[pos]; returns false at the end.
bool nextMember(std::string_view obj, size_t& pos, std::string_view& nameRaw, Value& value);

template <class F>
bool forEachMember(const Value& obj, F&& f) {
  if (obj.type != Type::kObject) {
    return false;
  }
  size_t pos = 1;
  std::string_view nameRaw;
  Value value;
  while (nextMember(obj.raw, pos, nameRaw, value)) {
    f(decodeString(nameRaw), value);
  }
  return true;
}

}  // namespace lvg::util::json
