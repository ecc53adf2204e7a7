// Runs a program or a function with its standard error on a pseudo-terminal that is its
// controlling terminal, in the foreground or a background process group, and gives back the
// raw bytes the terminal received; plus a small screen model that shows what a person would
// finally see.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lvg::testing {

// A pseudo-terminal pair of the given size, closed on destruction. Output processing is off,
// so the master reads exactly the bytes written to the slave.
class PtyPair {
 public:
  static std::optional<PtyPair> open(int columns, int rows = 24);
  PtyPair(PtyPair&& other) noexcept;
  PtyPair& operator=(PtyPair&&) = delete;
  PtyPair(const PtyPair&) = delete;
  ~PtyPair();

  int master() const { return master_; }
  int slave() const { return slave_; }
  void closeSlave();
  // Everything written to the slave so far (reads the master without blocking).
  std::string drain();

 private:
  PtyPair(int master, int slave) : master_(master), slave_(slave) {}
  int master_ = -1;
  int slave_ = -1;
};

struct PtyOptions {
  int columns = 80;
  bool stdoutOnPty = false;  // otherwise standard output goes to a pipe of its own
  bool background = false;   // another process group holds the terminal's foreground
  // Typed at the terminal before the program starts; Ctrl-S ("\x13") stops its output.
  std::string typed;
  std::chrono::milliseconds timeout{20000};
};

struct PtyResult {
  int status = -1;        // exit status, -1 when the child did not exit normally
  int termSignal = 0;     // the signal that ended the child, 0 when it exited
  bool timedOut = false;  // killed after the time limit
  std::string terminal;   // every byte the terminal received, in order
  std::string out;        // standard output, when it went to a pipe
  // When each read from the terminal returned, and how many bytes it had received by then.
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    size_t size = 0;
  };
  std::vector<Arrival> arrivals;
  std::chrono::steady_clock::time_point ended;  // when the terminal's last reader went away
};

// Runs `path` with `args` (without argv[0]); standard input is /dev/null.
PtyResult runOnPty(const std::string& path, const std::vector<std::string>& args,
                   const PtyOptions& options);

// Runs `body` in a forked child set up the same way; its result is the exit status. The child
// ends with _exit, so nothing of the test process (buffers, atexit) runs twice.
PtyResult runOnPty(const std::function<int()>& body, const PtyOptions& options);

// What a terminal shows after `bytes`: printable text (wide characters take two cells), '\r'
// to the first column, '\n' to the start of the next row (as with the usual output
// processing), and ESC [ K erasing to the end of the row. Rows are joined with '\n'; a row
// ends after its last written cell (no wrapping: rows are unbounded). Any other control byte
// or escape sequence is named in `unexpected` (when given) and otherwise ignored.
std::string renderScreen(std::string_view bytes, std::string* unexpected = nullptr);

}  // namespace lvg::testing
