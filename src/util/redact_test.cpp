/*
 * Tests that a secret comes out as "***" however the writes split it, that an unfinished prefix is
 * passed on by the final flush, and which JSON spellings are produced for a text with quotes, HTML
 * characters and non-ASCII characters.
 */
#include "util/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lvg::util {
namespace {

// Feeds `pieces` one write at a time and returns what reached the stream below.
std::string through(const std::vector<std::string>& secrets,
                    const std::vector<std::string>& pieces) {
  StringWriter sink;
  {
    RedactingWriter w(sink);
    for (const std::string& s : secrets) {
      w.addSecret(s);
    }
    for (const std::string& p : pieces) {
      w.write(p);
    }
  }
  return sink.str();
}

TEST(RedactingWriter, HidesEverySecretWhereverTheWritesSplitIt) {
  const std::string key = "K-0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {{"lvg: " + key + "\n"}, "lvg: ***\n"},
      {{"a" + key + key + "b"}, "a******b"},
      {{"lvg: K-0123", "456789abcdefghijklmnopqrstuvwxyz\n"}, "lvg: ***\n"},
      {{"K", "-", "0123456789abcdefghijklmnopqrstuvwxy", "z"}, "***"},
      // A prefix that never completes is passed on unchanged.
      {{"K-0123", "!"}, "K-0123!"},
      {{"tail K-01"}, "tail K-01"},
      {{"no secret here\n"}, "no secret here\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(through({key}, c.pieces), c.want);
  }
}

TEST(RedactingWriter, WithoutSecretsBytesPassStraightThrough) {
  StringWriter sink;
  RedactingWriter w(sink);
  // With no secret registered the bytes reach the sink at once, without waiting for a flush.
  w.write("K-01");
  EXPECT_EQ(sink.str(), "K-01");
}

TEST(RedactingWriter, LongerSpellingStartingAtTheSamePlaceWins) {
  EXPECT_EQ(through({"abcdefgh", "abcdefghij"}, {"xabcdefghijy"}), "x***y");
}

TEST(JsonSpellings, CoverTheEscapesOfCommonEncoders) {
  auto forms = jsonSpellings("a\"b\\c</d>&é😀");
  std::vector<std::string> want = {
      "a\"b\\c</d>&é😀",
      "a\\\"b\\\\c</d>&é😀",
      "a\\\"b\\\\c\\u003c\\/d\\u003e\\u0026é😀",
      "a\\\"b\\\\c</d>&\\u00e9\\ud83d\\ude00",
  };
  EXPECT_EQ(forms, want);
  EXPECT_EQ(jsonSpellings("plain-key").size(), 1u);
}

}  // namespace
}  // namespace lvg::util
