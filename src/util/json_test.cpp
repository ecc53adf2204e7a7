/*
 * Tests for the JSON helpers. They check which texts the validator accepts, including its nesting
 * limit, and how values, member names and raw spans are read from a document. They also check how
 * strings and integers are decoded and how text is escaped on output. A recording writer then
 * checks that indented output is streamed in bounded pieces and that strings spelling a secret are
 * masked.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "util/io.h"

namespace lvg::util::json {
namespace {

TEST(Validate, Grammar) {
  for (std::string ok : {"0", "-0", "1.5e+3", "true", "false", "null", "\"\\ud800\"", "[]",
                         "{\"a\":[1,{\"b\":null}]}", " \n1\r\t"}) {
    EXPECT_TRUE(valid(ok)) << ok;
  }
  for (std::string bad : {"",        " ",         "01",   "1.",  ".5",      "+1",       "1e",
                          "tru",     "nul",       "[1,]", "{,}", "{\"a\"}", "{\"a\":}", "{1:2}",
                          "\"\\x\"", "\"\\u12\"", "[",    "]",   "1 2",     "'a'",      "NaN"}) {
    EXPECT_FALSE(valid(bad)) << bad;
  }
}

// The limit sits exactly at 10000 levels: 10000 nested arrays pass and 10001 fail.
TEST(Validate, DepthLimit) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_TRUE(valid(deep));
  std::string tooDeep(10001, '[');
  tooDeep += std::string(10001, ']');
  EXPECT_FALSE(valid(tooDeep));
}

TEST(Reader, MembersSpansAndStrings) {
  // parseFirst stops after the first value and ignores the trailing word, while parseExact rejects
  // the same text. Names keep their case, and both duplicates are visited in order.
  std::string doc = R"( {"Data": {"x": [1, 2]}, "error" : null, "DATA":"last"} trailing)";
  auto v = parseFirst(doc);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->type, Type::kObject);
  EXPECT_FALSE(parseExact(doc).has_value());
  std::vector<std::string> names;
  std::vector<std::string> raws;
  EXPECT_TRUE(forEachMember(*v, [&](const std::string& name, const Value& m) {
    names.push_back(name);
    raws.emplace_back(m.raw);
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"Data", "error", "DATA"}));
  // A raw span is the value's exact text, including its inner spaces.
  EXPECT_EQ(raws, (std::vector<std::string>{R"({"x": [1, 2]})", "null", "\"last\""}));
  EXPECT_TRUE(nameMatches("DATA", "data"));
  EXPECT_TRUE(
      nameMatches("\xE2\x84\xAA"
                  "ey",
                  "key"));  // Kelvin sign folds to k
  EXPECT_FALSE(nameMatches("datum", "data"));
  EXPECT_FALSE(nameMatches("dat", "data"));
}

TEST(Reader, DecodeString) {
  EXPECT_EQ(decodeString(R"("a\n\t\"\\\/b")"), "a\n\t\"\\/b");
  EXPECT_EQ(decodeString(R"("\u7ed8\u00e9")"), "绘é");
  EXPECT_EQ(decodeString(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
  // A high surrogate without its low half, a lone low surrogate and an invalid byte each become
  // U+FFFD, and the next character still follows.
  EXPECT_EQ(decodeString(R"("\ud83dx")"), "\xEF\xBF\xBDx");
  EXPECT_EQ(decodeString(R"("\ude00")"), "\xEF\xBF\xBD");
  EXPECT_EQ(decodeString("\"a\xffz\""), "a\xEF\xBF\xBDz");
}

TEST(Reader, Int64) {
  int64_t v = 0;
  EXPECT_TRUE(toInt64("104857600", v));
  EXPECT_EQ(v, 104857600);
  EXPECT_TRUE(toInt64("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  // 2^63 is one past INT64_MAX, so it fails. Integral values written with a fraction or an
  // exponent also fail.
  EXPECT_FALSE(toInt64("9223372036854775808", v));
  EXPECT_FALSE(toInt64("1.0", v));
  EXPECT_FALSE(toInt64("1e3", v));
}

TEST(Writer, EscapesHtmlAndSeparators) {
  std::string out;
  appendString(out, "a&b<c>d\"\\\n\x01\b\f \xE2\x80\xA8\xE2\x80\xA9 绘 \xff");
  EXPECT_EQ(out, "\"a\\u0026b\\u003cc\\u003ed\\\"\\\\\\n\\u0001\\b\\f \\u2028\\u2029 绘 \\ufffd\"");
}

}  // namespace
}  // namespace lvg::util::json

namespace lvg::util::json {
namespace {

// Records how the document reached the stream: the pieces' sizes and the bytes.
class PieceWriter : public Writer {
 public:
  // largest holds the biggest single write, total sums all writes, and keep false drops the bytes
  // so a huge output is never held.
  void write(std::string_view data) override {
    largest = std::max(largest, data.size());
    total += data.size();
    if (keep) {
      bytes.append(data);
    }
  }
  size_t largest = 0;
  size_t total = 0;
  bool keep = true;
  std::string bytes;
};

TEST(WriteIndented, SameBytesAsTheWholeReindentation) {
  for (std::string_view doc : {R"({"a":[1,2.50,{"b":"\u00e9\n"}],"c":{},"d":[]})", "  [ ]  ",
                               R"("text")", "-0.0e+1", R"({"a":{"b":{"c":[[["x"]]]}}})"}) {
    PieceWriter w;
    ASSERT_TRUE(writeIndented(w, doc)) << doc;
    EXPECT_EQ(w.bytes, *reindent(doc) + "\n") << doc;
  }
  PieceWriter bad;
  EXPECT_FALSE(writeIndented(bad, R"({"a":1)"));
  // A total of zero shows that a malformed document is rejected before its first byte is written.
  EXPECT_EQ(bad.total, 0u);
}

TEST(WriteIndented, DeepNestingStreamsInBoundedPieces) {
  // 10000 levels: the indented form is about 100 MB, but no piece is larger than 64 KiB.
  std::string doc = std::string(10000, '[') + std::string(10000, ']');
  PieceWriter w;
  w.keep = false;
  ASSERT_TRUE(writeIndented(w, doc));
  EXPECT_LE(w.largest, 64u * 1024);
  // Every bracket but the outermost opening one and the innermost closing one starts a line
  // indented by its depth; a line feed ends the document.
  size_t expected = 2 * 10000 + 1;
  for (size_t depth = 1; depth < 10000; ++depth) {
    expected += 1 + 2 * depth;  // opening at this depth
  }
  for (size_t depth = 0; depth + 1 < 10000; ++depth) {
    expected += 1 + 2 * depth;  // closing at this depth
  }
  EXPECT_EQ(w.total, expected);
}

TEST(WriteIndented, StringsThatDecodeToTheSecretAreWrittenAnew) {
  const std::string secret = "abcdefgh-0123";
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      // Escaped spellings are decoded, masked and encoded again.
      {R"({"k":"Bearer abcdefgh\u002d0123"})", "{\n  \"k\": \"Bearer ***\"\n}\n"},
      {R"({"abc\u0064efgh-0123":1})", "{\n  \"***\": 1\n}\n"},
      // Tokens without escapes are left as they are (the stream below masks raw bytes).
      {R"(["x\u0041",7])", "[\n  \"x\\u0041\",\n  7\n]\n"},
  };
  for (const Case& c : cases) {
    PieceWriter w;
    ASSERT_TRUE(writeIndented(w, c.doc, secret));
    EXPECT_EQ(w.bytes, c.want) << c.doc;
  }
}

TEST(JsonCompact, DropsWhiteSpaceOutsideStrings) {
  // White space inside strings, including text after an escaped quote, is kept.
  EXPECT_EQ(compact("{\n  \"a b\": [ 1, \"x \\\" y\" ]\n}"), R"({"a b":[1,"x \" y"]})");
}

}  // namespace
}  // namespace lvg::util::json
