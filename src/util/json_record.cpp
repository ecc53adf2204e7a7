/*
 * Implements the record helpers declared in util/json_record.h. Fields maps member names to
 * decoder callbacks, and ObjectWriter builds a compact JSON object by appending to out_. Each
 * typed Fields method wraps its target pointer in a lambda passed to custom(), and decode() walks
 * the object's members once, running the first matching field for each.
 */
#include "util/json_record.h"

#include "util/unicode.h"

namespace lvg::util::json {

Fields& Fields::custom(std::string_view name, std::function<bool(const Value&)> decode) {
  // The name is lower-cased once here so that nameMatches can compare it with a member name in any
  // case.
  fields_.push_back(Field{asciiLower(name), std::move(decode)});
  return *this;
}

Fields& Fields::text(std::string_view name, std::string* out) {
  // null leaves *out as it was; any type other than a string fails the field.
  return custom(name, [out](const Value& v) {
    if (v.type == Type::kNull) {
      return true;
    }
    if (v.type != Type::kString) {
      return false;
    }
    *out = decodeString(v.raw);
    return true;
  });
}

Fields& Fields::integer(std::string_view name, int64_t* out) {
  return custom(name, [out](const Value& v) {
    if (v.type == Type::kNull) {
      return true;
    }
    return v.type == Type::kNumber && toInt64(v.raw, *out);
  });
}

Fields& Fields::raw(std::string_view name, std::optional<std::string_view>* out) {
  return custom(name, [out](const Value& v) {
    *out = v.raw;
    return true;
  });
}

Fields& Fields::strict() {
  strict_ = true;
  return *this;
}

bool Fields::decode(const Value& v) const {
  if (v.type == Type::kNull) {
    return true;
  }
  bool ok = true;
  bool isObject = forEachMember(v, [&](const std::string& name, const Value& value) {
    for (const Field& f : fields_) {
      if (nameMatches(name, f.name)) {
        // apply runs before the &&, so an earlier failure does not skip later members. If a name
        // is added twice, only the first field added ever runs.
        ok = f.apply(value) && ok;
        return;
      }
    }
    // An unknown member fails the record only in strict mode; otherwise it is ignored.
    ok = ok && !strict_;
  });
  return isObject && ok;
}

bool Fields::decode(std::string_view text) const {
  auto v = parseExact(text);
  return v && decode(*v);
}

void ObjectWriter::name(std::string_view name) {
  // A size above 1 means a member already follows the first byte, so a comma goes before the next
  // one.
  if (out_.size() > 1) {
    out_.push_back(',');
  }
  appendString(out_, name);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::text(std::string_view name, std::string_view value) {
  this->name(name);
  appendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view name, int64_t value) {
  this->name(name);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::texts(std::string_view name, const std::vector<std::string>& values) {
  this->name(name);
  out_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out_.push_back(',');
    }
    appendString(out_, values[i]);
  }
  out_.push_back(']');
  return *this;
}

std::string ObjectWriter::finish() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace lvg::util::json
