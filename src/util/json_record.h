// Records in JSON: one reader that fills named fields from an object, and one writer that
// builds an object member by member. Every record the client decodes or encodes goes through
// these two, so their rules live in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace lvg::util::json {

// The fields of one record. Member names match without regard to letter case; of two members
// with the same name the last wins; a null value leaves the field as it is; a value of another
// type than the field's fails the whole decoding.
class Fields {
 public:
  Fields& text(std::string_view name, std::string* out);
  Fields& integer(std::string_view name, int64_t* out);
  // Any value, kept as its exact text (null included).
  Fields& raw(std::string_view name, std::optional<std::string_view>* out);
  // A member decoded by its own callback, which sees every value (null included) and returns
  // false to fail the decoding.
  Fields& custom(std::string_view name, std::function<bool(const Value&)> decode);
  // Members of other names fail the decoding instead of being ignored.
  Fields& strict();

  // Decodes an object, or null (which sets nothing). False for any other value.
  bool decode(const Value& v) const;
  // Decodes a whole text that is exactly one value.
  bool decode(std::string_view text) const;

 private:
  struct Field {
    std::string name;  // lower case
    std::function<bool(const Value&)> apply;
  };
  std::vector<Field> fields_;
  bool strict_ = false;
};

// A compact JSON object, members in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter& text(std::string_view name, std::string_view value);
  ObjectWriter& integer(std::string_view name, int64_t value);
  ObjectWriter& texts(std::string_view name, const std::vector<std::string>& values);
  // The object's text; the writer is spent afterwards.
  std::string finish();

 private:
  void name(std::string_view name);
  std::string out_ = "{";
};

}  // namespace lvg::util::json
