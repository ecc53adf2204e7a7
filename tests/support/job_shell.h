// A job-control shell in miniature, for tests of what a person sees at a real terminal: a
// session on a pseudo-terminal whose leader runs one program as a job in a process group of its
// own, and moves it between the foreground and the background as a shell does. When the job
// stops, the shell takes the terminal back and puts its own modes back (echo on), as shells do;
// when the job ends, it touches nothing (like a wrapper script that traps the signal).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lvg::testing {

class JobShell {
 public:
  struct Options {
    int columns = 80;
    // The shell's own modes: echo on, no output processing (bytes arrive as written).
    bool tostop = false;
  };

  // Starts `path` with `args` (without argv[0]) in the foreground: standard input and standard
  // error on the terminal, standard output on a pipe of its own. nullopt when it could not.
  static std::optional<JobShell> start(const std::string& path,
                                       const std::vector<std::string>& args, Options options);
  JobShell(JobShell&& other) noexcept;
  JobShell& operator=(JobShell&&) = delete;
  JobShell(const JobShell&) = delete;
  ~JobShell();

  // Keys typed at the terminal (Ctrl-Z is "\x1a", Ctrl-\ is "\x1c").
  void type(std::string_view keys);
  // Sends `sig` to the job's process group.
  void signalJob(int sig);
  // The shell's `bg`: the job goes on, the terminal stays with the shell.
  bool background();
  // The shell's `fg`: the terminal goes to the job, then it goes on.
  bool foreground();
  // `stty tostop` / `stty -tostop` in the shell's modes (and on the terminal when it holds it).
  bool setTostop(bool on);

  // Waits until the terminal has received `text` at or after byte `from`; false on timeout.
  bool waitForText(std::string_view text, size_t from = 0,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the next change of the job: "stopped <signal>", "continued", "exited <status>",
  // "killed <signal>". Empty on timeout.
  std::string nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Events seen so far without waiting (collects what has arrived).
  std::vector<std::string> pendingEvents();
  // Waits for the job to end: its exit status, or -1 (then `killedBy` names the signal).
  int finish(int* killedBy = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Every byte the terminal has received so far.
  const std::string& terminal();
  // The job's standard output so far.
  const std::string& out();
  // The terminal's modes now.
  std::optional<termios> modes() const;

 private:
  JobShell(pid_t shell, int master, int commands, int events, int out);
  void pump(std::chrono::milliseconds wait);
  bool command(char c);

  pid_t shell_ = -1;
  pid_t job_ = -1;
  int master_ = -1;
  int commands_ = -1;
  int events_ = -1;
  int out_ = -1;
  std::string terminal_;
  std::string stdout_;
  std::string eventBytes_;
  std::vector<std::string> queued_;
};

}  // namespace lvg::testing
