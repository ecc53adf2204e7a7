// The flag parser on arbitrary argument lists (NUL-separated): never crashes, errors carry one
// of the parser's texts, and integer and duration values round-trip where they can.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "commands/flags.h"

namespace {

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

// Every run defines the same four flags and feeds them the same argument list. It then checks the
// parser, the command splitter and the number parsers in turn, treating a false return from
// parseInt64 and parseDuration as a successful parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lvg::commands;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  // Running to i == size keeps the piece after the last NUL, so "a\0b" gives {"a", "b"}, "a\0"
  // gives {"a", ""}, and empty input gives one empty argument.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\0') {
      args.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }

  // One flag of each kind (integer, duration, string, repeated value) lets arbitrary arguments
  // reach every value parser.
  FlagSet fs = newFlagSet("quote");
  int64_t* limit = fs.defineInt("limit", -1);
  int64_t* timeout = fs.defineDuration("timeout", 0);
  fs.defineString("output", "");
  RepeatedFlag assets;
  fs.defineValue("asset", &assets);
  if (auto err = fs.parse(args)) {
    CHECK(startsWith(*err, "bad flag syntax: ") || *err == "flag: help requested" ||
          startsWith(*err, "flag provided but not defined: -") ||
          startsWith(*err, "flag needs an argument: -") || startsWith(*err, "invalid value \""));
  } else {
    CHECK(fs.args().size() <= args.size());
    for (const std::string& a : assets.values()) {
      CHECK(!a.empty());
    }
  }
  (void)limit;
  (void)timeout;

  auto [flagArgs, positional] = splitCommandArgs(fs, args);
  // The splitter may drop arguments but never invent them.
  CHECK(flagArgs.size() + positional.size() <= args.size());

  for (const std::string& a : args) {
    int64_t v;
    if (!parseInt64(a, v)) {
      int64_t back;
      CHECK(!parseInt64(std::to_string(v), back) && back == v);
    }
    int64_t d;
    // A duration is checked only inside (0, 2^53): it is printed as a nanosecond count and parsed
    // back, so 1500 becomes "1500ns" and must read back as 1500.
    if (!parseDuration(a, d) && d > 0 && d < (int64_t{1} << 53)) {
      int64_t back;
      CHECK(!parseDuration(std::to_string(d) + "ns", back) && back == d);
    }
  }
  return 0;
}
