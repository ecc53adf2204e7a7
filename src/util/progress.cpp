#include "util/progress.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/console.h"
#include "util/unicode.h"

namespace lvg::util {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = int64_t{1024} * 1024;
// Above this the remaining time says nothing useful (and would not fit the line).
constexpr double kLongestEta = 100.0 * 3600;
// A rate measured over less than this is noise.
constexpr std::chrono::milliseconds kShortestRateSpan{500};

// n / unit rounded down to one decimal: "12.3".
std::string tenths(int64_t n, int64_t unit) {
  if (n < 0) {
    n = 0;
  }
  // Split first so that n * 10 cannot overflow.
  int64_t whole = n / unit;
  int64_t frac = (n % unit) * 10 / unit;
  return std::to_string(whole) + "." + std::to_string(frac);
}

// Set by the SIGINFO handler, taken by the live line.
std::atomic<bool> gStatusRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void requestProgressStatus() noexcept { gStatusRequested.store(true, std::memory_order_relaxed); }

bool takeProgressStatusRequest() noexcept {
  return gStatusRequested.exchange(false, std::memory_order_relaxed);
}

bool isForegroundTerminal(int fd) { return platform::isForegroundTerminal(fd); }

bool isControllingTerminal(int fd) { return platform::isControllingTerminal(fd); }

int terminalColumns(int fd) {
  const int columns = platform::terminalColumns(fd);
  return columns > 0 ? columns : kDefaultColumns;
}

std::string sanitizeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t cp = decodeRune(s, i, width);
    bool invalid = cp == kReplacementChar && width == 1;
    if (!invalid && isPrintableRune(cp)) {
      out.append(s.substr(i, width));
    } else {
      out += '?';
    }
    i += width;
  }
  return out;
}

int displayWidth(std::string_view s) {
  int columns = 0;
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t cp = decodeRune(s, i, width);
    columns += std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)));
    i += width;
  }
  return columns;
}

std::string_view cutToColumns(std::string_view s, int columns) {
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t cp = decodeRune(s, i, width);
    used += std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)));
    if (used > columns) {
      return s.substr(0, i);
    }
    i += width;
  }
  return s;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t secs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (secs < 60) {
    return std::to_string(secs) + "秒";
  }
  if (secs < 3600) {
    return std::to_string(secs / 60) + "分" + std::to_string(secs % 60) + "秒";
  }
  return std::to_string(secs / 3600) + "小时" + std::to_string(secs / 60 % 60) + "分" +
         std::to_string(secs % 60) + "秒";
}

std::string formatTransfer(std::string_view verb, std::string_view name, int64_t done,
                           std::optional<int64_t> total, std::optional<double> bytesPerSecond) {
  // A plain count (0: unknown) rather than the optional: GCC's -O3 flow analysis reports the
  // optional's payload as maybe uninitialised.
  const int64_t all = std::max<int64_t>(0, total.value_or(0));
  done = std::max<int64_t>(0, done);
  const int64_t basis = all > 0 ? all : done;
  const bool small = basis < kMiB;
  const int64_t unit = small ? kKiB : kMiB;

  std::string text(verb);
  text += " " + sanitizeForTerminal(name) + "：" + tenths(done, unit);
  if (all > 0) {
    text += "/" + tenths(all, unit);
  }
  text += small ? " KiB" : " MiB";
  if (all > 0) {
    // Exact for these magnitudes, so a whole percentage is never shown one lower.
    long double share = static_cast<long double>(std::min(done, all)) * 100 / all;
    text += "（" + std::to_string(static_cast<int>(share)) + "%）";
  }
  if (bytesPerSecond && *bytesPerSecond >= 0 && std::isfinite(*bytesPerSecond)) {
    const double rate = *bytesPerSecond;
    text += "，";
    if (rate < static_cast<double>(kMiB)) {
      text += tenths(static_cast<int64_t>(rate), kKiB) + " KiB/s";
    } else {
      text += tenths(static_cast<int64_t>(rate), kMiB) + " MiB/s";
    }
    if (all > 0 && rate > 0 && done < all) {
      double eta = std::ceil(static_cast<double>(all - done) / rate);
      if (eta < 60) {
        text += "，约 " + std::to_string(static_cast<int64_t>(eta)) + " 秒";
      } else if (eta < kLongestEta) {
        text += "，约 " + formatDuration(std::chrono::seconds(static_cast<int64_t>(eta)));
      }
    }
  }
  return text;
}

std::string formatWaiting(std::string_view id, std::string_view state,
                          std::chrono::nanoseconds elapsed) {
  return "等待任务 " + sanitizeForTerminal(id) + "：" + sanitizeForTerminal(state) + "，已等待 " +
         formatDuration(elapsed);
}

ProgressLine::ProgressLine(Writer& out, int fd) : ProgressLine(out, fd, Env{}) {}

ProgressLine::ProgressLine(Writer& out, int fd, Env env)
    : out_(out), fd_(fd), env_(std::move(env)) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::start() {
  if (started_) {
    return;
  }
  started_ = true;
  active_ = env_.controlling(fd_);
  if (active_) {
    start_ = env_.now();
    // A Ctrl-T from before this operation asked about nothing it shows.
    (void)env_.statusRequested();
  }
}

void ProgressLine::transfer(std::string_view verb, std::string_view name, int64_t done,
                            std::optional<int64_t> total) {
  if (!active_) {
    return;
  }
  const ProgressClock::time_point now = env_.now();
  // Samples as sparse as the frames, so that a busy transfer loop does not pile them up.
  if (samples_.empty() || now - samples_.back().at >= kTransferFrameGap) {
    samples_.push_back({now, done});
    while (samples_.size() > 1 && samples_[1].at <= now - kRateWindow) {
      samples_.pop_front();
    }
  }
  const bool status = env_.statusRequested();
  if (!status && now - start_ < kProgressQuiet) {
    return;
  }
  if (!status && lastFrame_ && now - *lastFrame_ < kTransferFrameGap) {
    return;
  }
  lastFrame_ = now;
  const std::string text = formatTransfer(verb, name, done, total, rate(now, done));
  if (status) {
    statusLine(text);
  }
  show(text);
}

std::optional<double> ProgressLine::rate(ProgressClock::time_point now, int64_t done) {
  const Sample& first = samples_.front();
  const auto span = now - first.at;
  if (span < kShortestRateSpan || done < first.done) {
    return std::nullopt;
  }
  return static_cast<double>(done - first.done) / std::chrono::duration<double>(span).count();
}

void ProgressLine::waiting(std::string_view id, std::string_view state) {
  if (!active_) {
    return;
  }
  const ProgressClock::time_point now = env_.now();
  const bool status = env_.statusRequested();
  if (!status && now - start_ < kProgressQuiet) {
    return;
  }
  const std::string text = formatWaiting(id, state, now - start_);
  if (status) {
    statusLine(text);
  }
  show(text);
}

void ProgressLine::statusLine(const std::string& text) {
  if (!env_.foreground(fd_) || !writable()) {
    return;
  }
  // Not cut to the terminal's width: a line that wraps does no harm once it has ended.
  drawn_ = false;
  drawnText_.clear();
  out_.write("\r" + text + "\x1b[K\n");
}

bool ProgressLine::writable() const { return platform::terminalTakesWrite(fd_); }

void ProgressLine::show(const std::string& text) {
  // One column stays free: a line that fills the last column leaves some terminals waiting to
  // wrap, and then the erase would take the last character or the next frame a new row.
  const int columns = std::max(0, terminalColumns(fd_) - 1);
  const std::string_view cut = cutToColumns(text, columns);
  if (!env_.foreground(fd_)) {
    // The shell owns the terminal now and has written over whatever was drawn.
    drawn_ = false;
    drawnText_.clear();
    return;
  }
  if (cut.empty() || (drawn_ && cut == drawnText_)) {
    return;
  }
  // A terminal paused by flow control (Ctrl-S) would block the write, and with it the transfer
  // loop: that frame is skipped instead.
  if (!writable()) {
    return;
  }
  std::string frame = "\r";
  frame += cut;
  frame += "\x1b[K";
  // Marked undrawn while writing, so that a stream which clears before writing has nothing to
  // erase.
  drawn_ = false;
  out_.write(frame);
  drawn_ = true;
  drawnText_ = cut;
}

void ProgressLine::clear() {
  if (!drawn_) {
    return;
  }
  drawn_ = false;
  drawnText_.clear();
  if (env_.foreground(fd_)) {
    out_.write("\r\x1b[K");
  }
}

void ProgressLine::stop() {
  clear();
  active_ = false;
}

void ProgressClearingWriter::write(std::string_view data) {
  line_.clear();
  inner_.write(data);
}

}  // namespace lvg::util
