/*
 * Checks the quoting, trimming, counting, validation and printable rules of the UTF-8 helpers
 * against tables of inputs and expected results, plus the percent-encoding of path segments.
 * Invalid byte sequences appear in most tests to pin down that each bad byte is handled on its
 * own.
 */
#include "util/unicode.h"

#include <gtest/gtest.h>

#include "util/escape.h"

namespace lvg::util {
namespace {

TEST(Quote, Forms) {
  struct Case {
    std::string in, out;
  };
  // Truncated and surrogate sequences come out byte by byte as \x escapes, while a real U+FFFD and
  // an emoji stay as written.
  for (const Case& c : std::vector<Case>{
           {"foo", "\"foo\""},
           {"", "\"\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
           {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
           {"\xff\xfe", "\"\\xff\\xfe\""},
           {"\xE4\xB8", "\"\\xe4\\xb8\""},
           {"绘澄", "\"绘澄\""},
           {"a b", "\"a b\""},
           {"\xC2\xA0", "\"\\u00a0\""},
           {"\xE3\x80\x80", "\"\\u3000\""},
           {"\xE2\x80\x8B", "\"\\u200b\""},
           {"\xC2\xAD", "\"\\u00ad\""},
           {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
           {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
           {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
           {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
       }) {
    EXPECT_EQ(quote(c.in), c.out);
  }
}

TEST(Trim, WhiteSpaceList) {
  // Each White_Space code point in isSpaceRune() is trimmed from both ends, while the x between
  // them stays.
  EXPECT_EQ(trim(" \t\n\v\f\r x \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"), "x");
  EXPECT_EQ(trim("\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80y z"), "y z");
  // U+FEFF and U+200B are not white space.
  EXPECT_EQ(trim("\xEF\xBB\xBFx\n"), "\xEF\xBB\xBFx");
  EXPECT_EQ(trim(" \xE2\x80\x8B "), "\xE2\x80\x8B");
  // An invalid byte at either end stays.
  EXPECT_EQ(trim(" \xff "), "\xff");
  // A lone continuation byte decodes to U+FFFD, which is not white space, so trimming stops there.
  EXPECT_EQ(trim("\xA0 "), "\xA0");
  EXPECT_TRUE(isBlank(" \t\xE3\x80\x80"));
  EXPECT_TRUE(isBlank(""));
  EXPECT_FALSE(isBlank("\xEF\xBB\xBF"));
}

TEST(CountRunes, InvalidBytesCountOnce) {
  EXPECT_EQ(countRunes(""), 0u);
  EXPECT_EQ(countRunes("abc"), 3u);
  EXPECT_EQ(countRunes("绘澄网关"), 4u);
  EXPECT_EQ(countRunes("a\xffz"), 3u);
  EXPECT_EQ(countRunes("\xE4\xB8"), 2u);
  // 0xC0 cannot lead a valid sequence, so the overlong pair counts as two characters.
  EXPECT_EQ(countRunes("\xC0\x80"), 2u);
}

TEST(ValidUtf8, RejectsOverlongAndSurrogates) {
  EXPECT_TRUE(validUtf8("绘澄 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(validUtf8("\xC0\x80"));
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));
  // The second byte 0x90 after 0xF4 would encode a value above U+10FFFF.
  EXPECT_FALSE(validUtf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(validUtf8("\xB0\xA1"));  // GBK bytes
  // A lead byte with no continuation byte at the end fails.
  EXPECT_FALSE(validUtf8("abc\xE4"));
}

TEST(Printable, Categories) {
  EXPECT_TRUE(isPrintableRune(' '));
  EXPECT_TRUE(isPrintableRune('a'));
  EXPECT_TRUE(isPrintableRune(0x7EDA));  // 绘
  EXPECT_TRUE(isPrintableRune(0xFFFD));
  EXPECT_TRUE(isPrintableRune(0x0301));  // combining mark
  for (char32_t cp :
       {0x09u, 0x0Au, 0x7Fu, 0xA0u, 0xADu, 0x200Bu, 0x2028u, 0x2029u, 0x3000u, 0xE000u, 0x0378u}) {
    EXPECT_FALSE(isPrintableRune(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(EscapePathSegment, KeepsOnlyTheSafeSet) {
  // The expected results show other bytes as % with two upper-case hex digits, one escape per byte
  // of a UTF-8 character, and ".." unchanged.
  EXPECT_EQ(escapePathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(escapePathSegment("-_.~$&+:=@Az09"), "-_.~$&+:=@Az09");
  EXPECT_EQ(escapePathSegment(";,?#%\"'!*()[]"), "%3B%2C%3F%23%25%22%27%21%2A%28%29%5B%5D");
  EXPECT_EQ(escapePathSegment("绘"), "%E7%BB%98");
  EXPECT_EQ(escapePathSegment(" x "), "%20x%20");
  EXPECT_EQ(escapePathSegment(".."), "..");
}

}  // namespace
}  // namespace lvg::util
