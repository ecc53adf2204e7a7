/*
 * Exercises the command-line flag parser through its public entry points. The checks pin down the
 * exact error texts, the integer and duration syntax, where parsing stops and what is left as
 * positional arguments, and how options are split from positionals. Most tests build a fresh flag
 * set for each table row, so no parsed value carries over from one row to the next. The repeatable
 * --asset value is driven through a flag set, the same way a command would use it.
 */
#include "commands/flags.h"

#include <gtest/gtest.h>

namespace lvg::commands {
namespace {

// Both flags default to -1, so a row that leaves a flag untouched can still be told apart from one
// that set it.
struct ListFlags {
  FlagSet fs = newFlagSet("lvg");
  int64_t* limit = fs.defineInt("limit", -1);
  int64_t* offset = fs.defineInt("offset", -1);
};

// Each row must fail with exactly this text. However the flag was typed, the message names it with
// a single dash. Names are case-sensitive and never matched by prefix. An h or help flag that is
// not defined asks for help even when it is given a value.
TEST(FlagParser, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, "flag: help requested"},
           {{"--help"}, "flag: help requested"},
           {{"-help=x"}, "flag: help requested"},
           {{"--h=1"}, "flag: help requested"},
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--x"}, "flag provided but not defined: -x"},
           {{"--LIMIT", "1"}, "flag provided but not defined: -LIMIT"},
           {{"--lim", "1"}, "flag provided but not defined: -lim"},
           {{"---limit", "5"}, "bad flag syntax: ---limit"},
           {{"-=5"}, "bad flag syntax: -=5"},
           {{"--=5"}, "bad flag syntax: --=5"},
           {{"--limit"}, "flag needs an argument: -limit"},
           {{"--limit="}, "invalid value \"\" for flag -limit: parse error"},
           {{"--limit", "abc"}, "invalid value \"abc\" for flag -limit: parse error"},
           {{"--limit", "99999999999999999999"},
            "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
           {{"--limit", "1", "--offset", "x\ty"},
            "invalid value \"x\\ty\" for flag -offset: parse error"},
       }) {
    // A new ListFlags for each row, because a failed parse may already have set earlier flags.
    ListFlags f;
    auto err = f.fs.parse(c.args);
    // ASSERT stops this row before a nullopt is dereferenced on the next line.
    ASSERT_TRUE(err.has_value()) << c.args.front();
    EXPECT_EQ(*err, c.err);
  }
}

// Rows with a value must succeed with exactly that result. Rows without one must fail, with range
// choosing between the two texts. Digits that overflow 64 bits, such as seventeen hex Fs, are out
// of range rather than a syntax error. "08" is a parse error because a leading 0 makes the number
// octal.
TEST(FlagParser, IntegerForms) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;  // nullopt: parse error
    bool range = false;
  };
  for (const Case& c : std::vector<Case>{
           {"0x10", 16},
           {"0X1f", 31},
           {"1_000", 1000},
           {"010", 8},
           {"0o17", 15},
           {"0b101", 5},
           {"0_7", 7},
           {"0x_1F", 31},
           {"+5", 5},
           {"-1", -1},
           {"0", 0},
           {"-0", 0},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt, true},
           {"-9223372036854775809", std::nullopt, true},
           {"0xFFFFFFFFFFFFFFFFF", std::nullopt, true},
           {"", std::nullopt},
           {"1__0", std::nullopt},
           {"_1", std::nullopt},
           {"1_", std::nullopt},
           {"08", std::nullopt},
           {"0x", std::nullopt},
           {"0b2", std::nullopt},
           {"1e3", std::nullopt},
           {" 1", std::nullopt},
           {"+-1", std::nullopt},
           {"1.0", std::nullopt},
       }) {
    // The sentinel 12345 only matters on success, where the result must replace it. Nothing here
    // checks what a failed parse leaves in v.
    int64_t v = 12345;
    auto err = parseInt64(c.text, v);
    if (c.value) {
      EXPECT_FALSE(err.has_value()) << c.text;
      EXPECT_EQ(v, *c.value) << c.text;
    } else {
      ASSERT_TRUE(err.has_value()) << c.text;
      EXPECT_EQ(*err, c.range ? "value out of range" : "parse error") << c.text;
    }
  }
}

// The largest value is traced as follows: 2562047h is 9223369200 s, 47m adds 2820 s, and
// 16.854775807 s brings the total to 9223372036.854775807 s, which is INT64_MAX ns. One more
// nanosecond fails. A bare number other than 0 and an unknown or upper-case unit are refused.
TEST(FlagParser, DurationForms) {
  constexpr int64_t kS = 1000000000;
  struct Case {
    std::string text;
    std::optional<int64_t> nanos;
  };
  for (const Case& c : std::vector<Case>{
           {"90s", 90 * kS},
           {"10m", 600 * kS},
           {"1h30m", 5400 * kS},
           {"1.5h", 5400 * kS},
           {"0", 0},
           {"-0", 0},
           {"-5s", -5 * kS},
           {"+2ms", 2000000},
           {"3us", 3000},
           {"3\xC2\xB5s", 3000},
           {"3\xCE\xBCs", 3000},
           {"7ns", 7},
           {".5s", kS / 2},
           {"1.s", kS},
           {"2562047h47m16.854775807s", INT64_MAX},
           {"-2562047h47m16.854775808s", INT64_MIN},
           {"2562047h47m16.854775808s", std::nullopt},
           {"", std::nullopt},
           {"10", std::nullopt},
           {"1d", std::nullopt},
           {"s", std::nullopt},
           {".s", std::nullopt},
           {"1h 30m", std::nullopt},
           {"1S", std::nullopt},
           {"99999999999999999999ns", std::nullopt},
       }) {
    int64_t v = 42;
    auto err = parseDuration(c.text, v);
    if (c.nanos) {
      EXPECT_FALSE(err.has_value()) << c.text;
      EXPECT_EQ(v, *c.nanos) << c.text;
    } else {
      ASSERT_TRUE(err.has_value()) << c.text;
      EXPECT_EQ(*err, "parse error") << c.text;
    }
  }
}

// Parsing stops at the first argument that is not a flag, and everything from there on is kept,
// flags included. A lone "-" counts as positional. A leading "--" is consumed. A repeated flag
// keeps its last value.
TEST(FlagParser, ValuesAndRemainingArguments) {
  struct Case {
    std::vector<std::string> args;
    int64_t limit, offset;
    std::vector<std::string> rest;
  };
  for (const Case& c : std::vector<Case>{
           {{"--limit", "-1"}, -1, -1, {}},
           {{"-limit=20", "--offset", "40"}, 20, 40, {}},
           {{"--limit", "5", "extra"}, 5, -1, {"extra"}},
           {{"extra", "--limit", "5"}, -1, -1, {"extra", "--limit", "5"}},
           {{"--", "--limit", "5"}, -1, -1, {"--limit", "5"}},
           {{"--limit", "1", "--limit", "2"}, 2, -1, {}},
           {{"-", "--limit", "1"}, -1, -1, {"-", "--limit", "1"}},
       }) {
    ListFlags f;
    EXPECT_FALSE(f.fs.parse(c.args).has_value());
    EXPECT_EQ(*f.limit, c.limit);
    EXPECT_EQ(*f.offset, c.offset);
    EXPECT_EQ(f.fs.args(), c.rest);
  }
}

// Reuses one set across two parses; the second value replaces the first.
TEST(FlagParser, NextArgumentIsTheValueWhateverItHolds) {
  FlagSet fs = newFlagSet("download");
  std::string* output = fs.defineString("output", "");
  // A flag that needs a value takes the next argument as it stands, even "--" or something that
  // looks like a flag.
  EXPECT_FALSE(fs.parse({"--output", "--"}).has_value());
  EXPECT_EQ(*output, "--");
  EXPECT_FALSE(fs.parse({"-output", "-h"}).has_value());
  EXPECT_EQ(*output, "-h");
}

// The undefined -x still goes to the flag side, where parse will report it. A trailing --timeout
// with no value stays with the flags. In the last row "--" is consumed as the timeout's value, so
// it does not end option processing.
TEST(SplitCommandArgs, SeparatesOptionsFromPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> flags, positional;
  };
  for (const Case& c : std::vector<Case>{
           {{"T1", "--timeout", "90s"}, {"--timeout", "90s"}, {"T1"}},
           {{"--timeout", "90s", "T1"}, {"--timeout", "90s"}, {"T1"}},
           {{"T1", "--", "--timeout", "90s"}, {}, {"T1", "--timeout", "90s"}},
           {{"T1", "--timeout"}, {"--timeout"}, {"T1"}},
           {{"T1", "--timeout=1s"}, {"--timeout=1s"}, {"T1"}},
           {{"-x", "T1"}, {"-x"}, {"T1"}},
           {{"-", "T1"}, {}, {"-", "T1"}},
           {{"--timeout", "--", "T1"}, {"--timeout", "--"}, {"T1"}},
       }) {
    FlagSet fs = newFlagSet("wait");
    fs.defineDuration("timeout", 0);
    auto [flags, positional] = splitCommandArgs(fs, c.args);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(positional, c.positional);
  }
}

// Each value is split on commas and each piece is trimmed. Duplicates are kept in order, and
// string() joins them with plain commas.
TEST(RepeatedFlag, AccumulatesTrimmedPieces) {
  FlagSet fs = newFlagSet("quote");
  RepeatedFlag assets;
  fs.defineValue("asset", &assets);
  EXPECT_FALSE(fs.parse({"--asset", "a, b", "--asset", "c", "--asset", "a"}).has_value());
  EXPECT_EQ(assets.values(), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(assets.string(), "a,b,c,a");
}

// An empty or all-blank piece anywhere fails the whole value. The value is quoted in the standard
// invalid-value wrapper.
TEST(RepeatedFlag, RefusesEmptyPieces) {
  for (std::string value : {"a,,b", "a,", "", " ", ",a"}) {
    FlagSet fs = newFlagSet("quote");
    RepeatedFlag assets;
    fs.defineValue("asset", &assets);
    auto err = fs.parse({"--asset", value});
    ASSERT_TRUE(err.has_value()) << value;
    EXPECT_EQ(*err, "invalid value \"" + value + "\" for flag -asset: 素材 ID 不能为空");
  }
}

}  // namespace
}  // namespace lvg::commands
