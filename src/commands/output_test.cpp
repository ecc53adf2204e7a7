/*
 * Checks how printJSON re-indents and when it falls back to raw text, and the member order and
 * HTML escaping of marshalJSON.
 */
#include "commands/output.h"

#include <gtest/gtest.h>

#include "util/io.h"

namespace lvg::commands {
namespace {

std::string printed(std::string_view in) {
  util::StringWriter w;
  printJSON(w, in);
  return w.str();
}

TEST(PrintJSON, ReindentsKeepingTokens) {
  struct Case {
    std::string in, out;
  };
  // Valid input keeps number spellings, escapes and duplicate keys, and loses its leading
  // whitespace while a trailing space stays. Malformed input (trailing text, a trailing comma, a
  // leading zero, a raw tab in a string, an invalid UTF-8 byte) comes out byte for byte with only
  // a line feed added.
  for (const Case& c : std::vector<Case>{
           {R"({"b":1.50,"a":[],"c":{}})", "{\n  \"b\": 1.50,\n  \"a\": [],\n  \"c\": {}\n}\n"},
           {R"("caf\u00e9")", "\"caf\\u00e9\"\n"},
           {"null", "null\n"},
           {"ok", "ok\n"},
           {"", "\n"},
           {"  [ 1 ,\t2e10,-0.0 ] ", "[\n  1,\n  2e10,\n  -0.0\n] \n"},
           {R"({"a":1,"a":2})", "{\n  \"a\": 1,\n  \"a\": 2\n}\n"},
           {R"({"x":{"y":[{"z":null},[ ],{ }]}})",
            "{\n  \"x\": {\n    \"y\": [\n      {\n        \"z\": null\n      },\n      [],\n"
            "      {}\n    ]\n  }\n}\n"},
           {R"({"k":"\/\"\\绘"})", "{\n  \"k\": \"\\/\\\"\\\\绘\"\n}\n"},
           {"{\"a\":1} x", "{\"a\":1} x\n"},
           {"{\"a\":1,}", "{\"a\":1,}\n"},
           {"[01]", "[01]\n"},
           {"\"a\tb\"", "\"a\tb\"\n"},
           {"\"\xff\"", "\"\xff\"\n"},
       }) {
    EXPECT_EQ(printed(c.in), c.out) << c.in;
  }
}

TEST(MarshalJSON, ReceiptMembersInOrderWithHtmlEscapes) {
  transfer::Receipt r{"A1", 5, "ab", "out&x.png"};
  EXPECT_EQ(marshalJSON(r), R"({"id":"A1","size":5,"sha256":"ab","path":"out\u0026x.png"})");
}

}  // namespace
}  // namespace lvg::commands
