// Written by hand: the commands' contract fixes the parser's exact error texts and its integer
// and duration syntax, which no option library reproduces.
//
// Command flag sets: "-name value", "--name=value", "--" terminator; errors are returned as
// text and nothing is ever printed by the parser.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lvg::commands {

// A flag's value. set() returns an error text when it refuses the value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::optional<std::string> set(std::string_view text) = 0;
  virtual std::string string() const = 0;
};

struct Flag {
  std::string name;
  FlagValue* value = nullptr;
};

// Parses integers as the command line accepts them: sign, base prefixes 0x/0o/0b or a leading
// 0 for octal, underscores between digits; 64-bit range. Error text "parse error" or
// "value out of range".
std::optional<std::string> parseInt64(std::string_view text, int64_t& out);

// Parses a duration such as 90s, 1h30m or 1.5h into nanoseconds. Error text "parse error".
std::optional<std::string> parseDuration(std::string_view text, int64_t& nanos);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(FlagSet&&) = default;

  // Each define returns where the parsed value lands; it stays valid as long as the set lives.
  int64_t* defineInt(std::string name, int64_t def);
  std::string* defineString(std::string name, std::string def);
  // Durations are kept in nanoseconds.
  int64_t* defineDuration(std::string name, int64_t def);
  void defineValue(std::string name, FlagValue* value);

  // Returns the parser's error text, or nullopt on success.
  std::optional<std::string> parse(const std::vector<std::string>& args);
  // The arguments that remain after parsing.
  const std::vector<std::string>& args() const { return rest_; }
  const Flag* lookup(std::string_view name) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> rest_;
};

// Every flag set of the client is built here: errors are returned, output is discarded.
FlagSet newFlagSet(std::string name);

// Separates flag arguments (with their values) from positional ones, so that options may follow
// the positional argument. Everything after "--" is positional.
std::pair<std::vector<std::string>, std::vector<std::string>> splitCommandArgs(
    const FlagSet& fs, const std::vector<std::string>& args);

// The repeatable --asset option: each value may hold several comma-separated IDs.
class RepeatedFlag : public FlagValue {
 public:
  std::optional<std::string> set(std::string_view text) override;
  std::string string() const override;
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

}  // namespace lvg::commands
