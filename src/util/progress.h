// The live status line of long operations (transfers, waiting for a task), drawn on standard
// error only when it is a terminal on which the process is the foreground job. Everywhere
// else every call is a no-op, so the bytes written are exactly those without the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/io.h"

namespace lvg::util {

using ProgressClock = std::chrono::steady_clock;

// Nothing is drawn during this time after start(), so that short operations stay silent.
constexpr std::chrono::seconds kProgressQuiet{1};
// The shortest time between two frames of a transfer (at most four a second).
constexpr std::chrono::milliseconds kTransferFrameGap{250};
// The span over which the transfer rate is measured.
constexpr std::chrono::seconds kRateWindow{5};
// Columns assumed when the terminal does not report its size.
constexpr int kDefaultColumns = 80;

// True when fd is a terminal and this process's group is its foreground group. False for
// pipes, files, /dev/null, a terminal that is not the controlling one, and background jobs.
// On Windows, which has no job control, a console that takes virtual-terminal sequences
// (platform/console.h).
bool isForegroundTerminal(int fd);

// True when fd is this process's controlling terminal, in the foreground or not: a job that a
// shell can bring to the foreground later. On Windows as isForegroundTerminal.
bool isControllingTerminal(int fd);

// The width of the terminal on fd (TIOCGWINSZ; on Windows the console's window), or
// kDefaultColumns when unknown.
int terminalColumns(int fd);

// The text with every character that is not printable (C0 and C1 controls, ESC, DEL, bidi
// overrides and other format characters, separators other than the ASCII space, invalid
// UTF-8 bytes) replaced by '?', so that no terminal escape or reordering can pass through.
std::string sanitizeForTerminal(std::string_view s);

// Columns that s takes on a terminal: wide and full-width characters count 2, marks 0.
int displayWidth(std::string_view s);

// The longest prefix of s, on character boundaries, that takes at most `columns` columns.
std::string_view cutToColumns(std::string_view s, int columns);

// "45秒", "2分14秒", "1小时2分3秒" (whole seconds, rounded down; negative counts as 0).
std::string formatDuration(std::chrono::nanoseconds d);

// "下载 A1：12.3/48.0 MiB（25%），3.1 MiB/s，约 11 秒". Sizes in MiB with one decimal
// (KiB when the total is below 1 MiB), both rounded down so that "48.0/48.0" means done; the
// percentage is rounded down and shown only when `total` is known; the rate (KiB/s below
// 1 MiB/s) only when known; the remaining time only with a total and a positive rate, as
// "约 N 秒" below a minute and "约 N分M秒" (or with hours) above, rounded up.
// `name` is sanitised; `verb` is the program's own text.
std::string formatTransfer(std::string_view verb, std::string_view name, int64_t done,
                           std::optional<int64_t> total, std::optional<double> bytesPerSecond);

// "等待任务 T1：generating，已等待 2分14秒"; `id` and `state` are sanitised.
std::string formatWaiting(std::string_view id, std::string_view state,
                          std::chrono::nanoseconds elapsed);

// Asks the live line for a status line of its own (Ctrl-T: SIGINFO on the BSDs and the Mac).
// Async-signal-safe: it only sets a flag, which the line's next update takes.
void requestProgressStatus() noexcept;
// Takes the request: true once after each requestProgressStatus().
bool takeProgressStatusRequest() noexcept;

// What a transfer tells as it moves: the live line on a terminal, progress notifications to an
// MCP host. `done` of `total` bytes (nullopt: size unknown), called as often as convenient.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  virtual void transfer(std::string_view verb, std::string_view name, int64_t done,
                        std::optional<int64_t> total) = 0;
};

// One status line on one terminal. Inactive until start(), and for good when start() finds no
// controlling terminal; an inactive line reads no clock and writes nothing. An active line
// draws and erases only while the process is the terminal's foreground job: a job moved to the
// background (Ctrl-Z, bg) writes nothing there, so it never draws over the shell and is never
// stopped for writing (stty tostop), and it draws again once brought back.
// On Windows the terminal is a console on which virtual-terminal sequences could be turned on
// (Windows 10 and later); there is no background job there, so the line is drawn throughout.
class ProgressLine : public TransferObserver {
 public:
  // Seams for tests: the clock and the terminal tests. Defaults are the real ones.
  struct Env {
    std::function<ProgressClock::time_point()> now = [] { return ProgressClock::now(); };
    std::function<bool(int)> foreground = isForegroundTerminal;
    std::function<bool(int)> controlling = isControllingTerminal;
    std::function<bool()> statusRequested = takeProgressStatusRequest;
  };

  // Frames are written to `out` (in the program, the stream over descriptor `fd`, so that
  // whatever filters that stream, the key redaction in particular, also sees the line); `fd`
  // only answers whether to draw and how wide the terminal is.
  ProgressLine(Writer& out, int fd);
  ProgressLine(Writer& out, int fd, Env env);
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Decides, once, whether the line can ever be drawn, and starts the quiet second and the
  // waiting time. Later calls change nothing.
  void start();
  bool active() const { return active_; }

  // A transfer has moved `done` of `total` bytes (nullopt: size unknown). Call it as often as
  // convenient (from the transfer loop); it draws at most every kTransferFrameGap.
  //
  // After a status request (Ctrl-T), the next transfer() or waiting() follows the BSD
  // convention, quiet second or not: the current text as a line of its own, kept on the
  // screen, then the live line drawn again below it. The terminal has just shown the kernel's
  // own status line where the cursor was, so what it shows of the live line is not known.
  void transfer(std::string_view verb, std::string_view name, int64_t done,
                std::optional<int64_t> total) override;

  // A poll of a task answered with a non-final `state`; call once per poll. Shows the time
  // since start().
  void waiting(std::string_view id, std::string_view state);

  // Erases the line when one is drawn and the process is still in the foreground (carriage
  // return, erase to end of line); otherwise writes nothing. The next update draws again.
  void clear();

  // Erases the line and draws nothing more (the operation is over).
  void stop();

 private:
  // Draws `text` unless it is what the terminal already shows.
  void show(const std::string& text);
  // Writes `text` as a line of its own, for a status request.
  void statusLine(const std::string& text);
  // False when the terminal would block a write (paused by Ctrl-S): the frame is skipped.
  bool writable() const;
  std::optional<double> rate(ProgressClock::time_point now, int64_t done);

  Writer& out_;
  int fd_;
  Env env_;
  bool started_ = false;
  bool active_ = false;
  ProgressClock::time_point start_{};
  std::optional<ProgressClock::time_point> lastFrame_;
  bool drawn_ = false;
  std::string drawnText_;
  struct Sample {
    ProgressClock::time_point at;
    int64_t done;
  };
  std::deque<Sample> samples_;
};

// A stream that erases the progress line before every write, so that no other text ever lands
// behind the line. Wrap both standard streams with it: stdout is often the same terminal.
class ProgressClearingWriter : public Writer {
 public:
  ProgressClearingWriter(Writer& inner, ProgressLine& line) : inner_(inner), line_(line) {}
  void write(std::string_view data) override;
  int writeError() const override { return inner_.writeError(); }

 private:
  Writer& inner_;
  ProgressLine& line_;
};

}  // namespace lvg::util
