// Runs a program as a child process with pipes for its standard streams, so that tests can
// see what the real binary does, signals included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lvg::testing {

struct ProcessResult {
  int status = -1;        // exit status, -1 when the child did not exit normally
  int termSignal = 0;     // the signal that ended the child, 0 when it exited
  bool timedOut = false;  // killed with SIGKILL after the time limit
  std::string out;
  std::string err;
};

// A signal to deliver once `when` holds (checked every few milliseconds while the child runs;
// no condition means at once), `delay` later.
struct SignalPlan {
  int sig = 0;
  std::function<bool()> when;
  std::chrono::milliseconds delay{0};
};

// Starts `args[0]` with `args`: standard output on a new pipe whose read end goes to
// `stdoutFd`, standard error written to a new `logFile`, every signal unblocked. `env` is the
// child's environment; nullptr passes this process's own. Returns the pid, -1 when the child
// could not be started.
pid_t spawnLogged(std::vector<std::string> args, const std::string& logFile,
                  std::vector<std::string>* env, int& stdoutFd);

// Whether process `pid` runs under qemu-user emulation (binfmt_misc): its executable is then the
// emulator, and /proc shows the emulator's own system calls, in the host's numbering.
bool emulated(pid_t pid);

// Whether this test binary runs under qemu-user. The emulator answers for its own process's
// /proc/self/exe with the program's path, so a child of this process is asked instead; works
// where binfmt_misc is not mounted (a chroot with a /proc of its own).
bool underEmulation();

class Process {
 public:
  // Starts `path` with `args` (without argv[0]); `input` is written to its standard input,
  // which is then closed. nullopt when the child could not be started.
  static std::optional<Process> spawn(const std::string& path, const std::vector<std::string>& args,
                                      std::string input = "");

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Collects the output until the child ends, carrying out `plan` on the way. After `timeout`
  // the child is killed and timedOut is set.
  ProcessResult finish(std::chrono::milliseconds timeout, const SignalPlan* plan = nullptr);

 private:
  Process(pid_t pid, int in, int out, int err, std::string input);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string input_;
};

}  // namespace lvg::testing
