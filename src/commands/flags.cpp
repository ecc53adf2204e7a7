/*
 * Parses command flags written with one or two dashes, as "-name=value" or "-name value". Parsing
 * stops at the first non-flag word or at "--". Values are typed: integers with base prefixes and
 * underscores, durations as sums of unit-suffixed terms, strings, and comma-separated repeats.
 * FlagSet owns its values and hands out pointers into them. splitCommandArgs first moves flags
 * ahead of positional words, so flags may follow those words.
 */
#include "commands/flags.h"

#include "util/unicode.h"

namespace lvg::commands {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// Setting bit 0x20 lowercases ASCII letters and leaves digits as they are; other characters may
// map to non-letters, which the callers reject.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores are allowed only between digits or right after a base prefix: "1_000" and "0x_ff"
// pass, while "_1", "1__0" and "1_" fail. saw tracks the last kind seen: '^' for start, '0' for a
// digit, '_' for an underscore, '!' for anything else.
bool underscoreOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// Unsigned parse with base detection; returns nullopt on success.
std::optional<std::string> parseUint(std::string_view s0, uint64_t& out) {
  // Empty text is an error; parseInt64 has already removed any sign.
  if (s0.empty()) {
    return kParseError;
  }
  std::string_view s = s0;
  unsigned base = 10;
  // A prefix counts only with a digit after it, so "0x" alone falls to octal and fails on x. Any
  // other leading 0 means octal: "017" is 15 and "08" is an error. A lone "0" leaves nothing to
  // parse and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = ~uint64_t{0};
  // n >= cutoff means n * base would exceed the maximum; for base 10 the cutoff is
  // 1844674407370955162.
  const uint64_t cutoff = maxVal / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped here and judged afterwards, on the whole text, by underscoreOk.
    if (c == '_') {
      underscores = true;
      continue;
    }
    // Letters map to 10..35 and are then rejected when not below the base.
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return kParseError;
    }
    if (d >= base) {
      return kParseError;
    }
    if (n >= cutoff) {
      return kRangeError;
    }
    n *= base;
    uint64_t n1 = n + d;
    // Adding the digit can still wrap even when the multiply did not; the sum then drops below n.
    if (n1 < n) {
      return kRangeError;
    }
    n = n1;
  }
  if (underscores && !underscoreOk(s0)) {
    return kParseError;
  }
  out = n;
  return std::nullopt;
}

// Each value type keeps its own typed storage; set returns a reason for bad text and leaves the
// stored value unchanged.
class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t def) : v_(def) {}
  std::optional<std::string> set(std::string_view text) override { return parseInt64(text, v_); }
  std::string string() const override { return std::to_string(v_); }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  std::optional<std::string> set(std::string_view text) override {
    v_ = std::string(text);
    return std::nullopt;
  }
  std::string string() const override { return v_; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(int64_t def) : v_(def) {}
  std::optional<std::string> set(std::string_view text) override { return parseDuration(text, v_); }
  // Durations are stored and shown as nanoseconds, e.g. 5m is 300000000000ns.
  std::string string() const override { return std::to_string(v_) + "ns"; }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

}  // namespace

// The sign is taken here, so "-0x10" is -16 and a second sign, as in "--5", fails in parseUint.
std::optional<std::string> parseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) {
    return kParseError;
  }
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  if (auto err = parseUint(s, un)) {
    return err;
  }
  // Positive values must stay below 2^63. Negatives may reach it, since -2^63 is the int64
  // minimum, which 0 - un yields through unsigned wrap.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) {
    return kRangeError;
  }
  if (neg && un > cutoff) {
    return kRangeError;
  }
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return std::nullopt;
}

// Reads a signed sum of number-and-unit terms into nanoseconds: "1h30m" is 3600e9 + 1800e9 =
// 5400000000000. A bare "0" is the only text allowed without a unit.
std::optional<std::string> parseDuration(std::string_view text, int64_t& nanos) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    nanos = 0;
    return std::nullopt;
  }
  if (s.empty()) {
    return kParseError;
  }
  const uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return kParseError;
    }
    // Leading integer.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before and after the step so the multiply and the add cannot wrap.
      if (v > kLimit / 10) {
        return kParseError;
      }
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) {
        return kParseError;
      }
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) {
          continue;
        }
        // Fraction digits that would overflow are dropped rather than rejected, losing only
        // precision.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A term needs digits on at least one side of the dot: ".5s" and "5.s" pass, ".s" fails.
    if (!pre && !post) {
      return kParseError;
    }
    // Unit.
    size_t u = 0;
    // The unit runs up to the next digit or dot, so "10" (no unit) and "5sx" (unknown unit) both
    // fail.
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) {
      ++u;
    }
    if (u == 0) {
      return kParseError;
    }
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    // Besides "us", two escaped multi-byte spellings also mean microseconds.
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000;
    } else if (unitText == "m") {
      unit = 60ULL * 1000000000;
    } else if (unitText == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return kParseError;
    }
    if (v > kLimit / unit) {
      return kParseError;
    }
    v *= unit;
    if (f > 0) {
      // The fraction adds f * unit / scale: "1.5s" gives 5 * (1e9 / 10) = 500000000 on top of 1e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) {
        return kParseError;
      }
    }
    d += v;
    if (d > kLimit) {
      return kParseError;
    }
  }
  // A negative sum may reach 2^63, which becomes the int64 minimum; a positive one must stay at or
  // below 2^63 - 1.
  if (neg) {
    nanos = static_cast<int64_t>(0 - d);
    return std::nullopt;
  }
  if (d > kLimit - 1) {
    return kParseError;
  }
  nanos = static_cast<int64_t>(d);
  return std::nullopt;
}

// The value lives on the heap and is kept in owned_, so the returned pointer stays valid while
// owned_ holds it, even as owned_ grows.
int64_t* FlagSet::defineInt(std::string name, int64_t def) {
  auto v = std::make_unique<IntValue>(def);
  int64_t* p = v->ptr();
  defineValue(std::move(name), v.get());
  owned_.push_back(std::move(v));
  return p;
}

std::string* FlagSet::defineString(std::string name, std::string def) {
  auto v = std::make_unique<StringValue>(std::move(def));
  std::string* p = v->ptr();
  defineValue(std::move(name), v.get());
  owned_.push_back(std::move(v));
  return p;
}

int64_t* FlagSet::defineDuration(std::string name, int64_t def) {
  auto v = std::make_unique<DurationValue>(def);
  int64_t* p = v->ptr();
  defineValue(std::move(name), v.get());
  owned_.push_back(std::move(v));
  return p;
}

// No duplicate check: lookup finds the first flag of a name, so a later definition of the same
// name is never reached.
void FlagSet::defineValue(std::string name, FlagValue* value) {
  flags_.push_back(Flag{std::move(name), value});
}

const Flag* FlagSet::lookup(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// Consumes flags from the front and stores everything from the stopping point in rest_, even when
// it returns an error. A single "-" or any word not starting with '-' ends the flags; "--" is
// consumed and ends them too.
std::optional<std::string> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  auto finish = [&] { rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      break;
    }
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // "---x" and "-=x" are syntax errors rather than names.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return "bad flag syntax: " + s;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const Flag* flag = lookup(name);
    if (!flag) {
      finish();
      // An undefined -h, -help, --help or --help=1 becomes a help request, which cmdVersion
      // reports as a usage error.
      if (name == "help" || name == "h") {
        return std::string("flag: help requested");
      }
      return "flag provided but not defined: -" + name;
    }
    // Every flag type takes a value, so the next argument is used even if it starts with a dash.
    if (!hasValue && i < args.size()) {
      hasValue = true;
      value = args[i];
      ++i;
    }
    if (!hasValue) {
      finish();
      return "flag needs an argument: -" + name;
    }
    if (auto err = flag->value->set(value)) {
      finish();
      return "invalid value " + util::quote(value) + " for flag -" + name + ": " + *err;
    }
  }
  finish();
  return std::nullopt;
}

FlagSet newFlagSet(std::string name) { return FlagSet(std::move(name)); }

// Reorders arguments so that flags may stand after positional words: {"T", "--timeout", "5m"}
// gives flags {"--timeout", "5m"} and positional {"T"}. Everything after "--" is positional, and
// "--" itself is dropped.
std::pair<std::vector<std::string>, std::vector<std::string>> splitCommandArgs(
    const FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> flagArgs;
  std::vector<std::string> positional;
  bool terminated = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (terminated) {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      terminated = true;
      continue;
    }
    if (a.size() >= 2 && a[0] == '-') {
      std::string_view name = std::string_view(a).substr(1);
      if (!name.empty() && name[0] == '-') {
        name.remove_prefix(1);
      }
      // Unknown flags and "name=value" forms pass over alone, so parse handles them without taking
      // a neighbour as their value.
      if (name.find('=') != std::string_view::npos) {
        flagArgs.push_back(a);
        continue;
      }
      const Flag* f = fs.lookup(name);
      if (!f) {
        flagArgs.push_back(a);
        continue;
      }
      flagArgs.push_back(a);
      // A known flag at the end passes over alone, so parse reports its missing value.
      if (i + 1 < args.size()) {
        flagArgs.push_back(args[++i]);
      }
      continue;
    }
    positional.push_back(a);
  }
  return {std::move(flagArgs), std::move(positional)};
}

// Splits on commas and trims each piece, so "a, b" adds a and b. An empty piece, as in "a,,b" or
// "a,", is an error, and the pieces before it stay appended.
std::optional<std::string> RepeatedFlag::set(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view t = util::trim(piece);
    if (t.empty()) {
      return std::string("素材 ID 不能为空");
    }
    values_.emplace_back(t);
    if (comma == std::string_view::npos) {
      return std::nullopt;
    }
    start = comma + 1;
  }
}

std::string RepeatedFlag::string() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i) {
      out.push_back(',');
    }
    out += values_[i];
  }
  return out;
}

}  // namespace lvg::commands
