/*
 * Table tests for integerNumber and hasDuplicateMember, each case naming its input and the
 * expected outcome.
 */
#include "mcp/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lvg::mcp {
namespace {

TEST(IntegerNumber, AsJsonSchemaCountsThem) {
  struct Case {
    std::string raw;
    std::optional<int64_t> value;
  };
  // The edge cases sit at the int64 limits. "92233720368547758070e-1" shrinks to exactly
  // INT64_MAX, while "9.223372036854775808e18" is one past it and is refused.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"3.0", 3},
      {"3.000", 3},
      {"1e2", 100},
      {"1E+2", 100},
      {"150e-1", 15},
      {"0.0e5", 0},
      {"-2.50e1", -25},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"92233720368547758070e-1", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"9.223372036854775808e18", std::nullopt},
      {"1.5", std::nullopt},
      {"2501e-2", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", std::nullopt},
      {"0.1e1", 1},
  };
  for (const Case& c : cases) {
    // The sentinel makes a success that never wrote `out` show up as a wrong value.
    int64_t out = 12345;
    const bool ok = integerNumber(c.raw, out);
    EXPECT_EQ(ok, c.value.has_value()) << c.raw;
    if (ok && c.value) {
      EXPECT_EQ(out, *c.value) << c.raw;
    }
  }
}

TEST(HasDuplicateMember, AnyObjectAtAnyDepth) {
  struct Case {
    std::string json;
    bool duplicate;
  };
  // Escaped names, letter case, nesting, and text that only looks like JSON inside a string value
  // are all covered.
  const Case cases[] = {
      {R"({"a":1,"b":2})", false},
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"\u0061":2})", true},  // the same name, escaped
      {R"({"a":1,"A":2})", false},      // letter case counts
      {R"([{"a":1},{"a":1}])", false},  // two objects, one each
      {R"({"x":{"y":[{"z":1,"z":2}]}})", true},
      {R"({"x":"{\"a\":1,\"a\":2}"})", false},  // inside a string
      {R"({"a":{"b":1},"b":2})", false},
      {R"({"k":[1,2],"k2":{},"k":3})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasDuplicateMember(c.json), c.duplicate) << c.json;
  }
  // A range left out: the member twice inside it does not count, outside it does.
  const std::string text = R"({"p":{"a":1,"a":2},"q":1})";
  // The range runs from the inner object's '{' to just past its '}', so the whole inner object is
  // skipped.
  const size_t begin = text.find(R"({"a")");
  const size_t end = text.find(R"(,"q")");
  EXPECT_FALSE(hasDuplicateMember(text, begin, end));
  EXPECT_TRUE(hasDuplicateMember(text));
}

}  // namespace
}  // namespace lvg::mcp
