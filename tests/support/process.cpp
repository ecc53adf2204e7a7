/*
 * Starts child programs with posix_spawn and talks to them through pipes. spawn wires three
 * close-on-exec pipes to the child's standard streams and hands the parent's ends to a Process.
 * finish then runs one poll loop that feeds the stored input, collects both output streams,
 * delivers an optional signal and enforces a time limit. It reaps the child only after both output
 * pipes have ended. A Process destroyed while still tracking a child kills and reaps it.
 * spawnLogged is a lighter variant that sends standard error to a file, and emulated and
 * underEmulation inspect /proc.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

// Declared by hand so that posix_spawn can pass this process's environment when the caller gives
// none.
extern char** environ;

namespace lvg::testing {

pid_t spawnLogged(std::vector<std::string> args, const std::string& logFile,
                  std::vector<std::string>* env, int& stdoutFd) {
  // Set to -1 first, so an early failure never leaves a stale descriptor with the caller.
  stdoutFd = -1;
  int out[2];
  // O_CLOEXEC keeps both ends out of the child after exec. Only the dup2 copy on descriptor 1,
  // which lacks the flag, survives there.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return -1;
  }
  // argv points into the by-value `args`, whose strings stay alive and writable through the spawn
  // call.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (auto& e : *env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child opens this file itself: created or truncated, with mode 0600.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(),
                  env != nullptr ? envp.data() : environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  stdoutFd = out[0];
  return pid;
}
namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::optional<Process> Process::spawn(const std::string& path, const std::vector<std::string>& args,
                                      std::string input) {
  // When one pipe fails, the ones made before it are closed, so nullopt leaks no descriptor.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      ::close(fd);
    }
    return std::nullopt;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The child starts with default signal handling and nothing blocked, whatever the test
  // runner's own settings are.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Only these three are reset. A signal set to ignore stays ignored across exec, while handled
  // signals revert to default by themselves.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    sigaddset(&defaults, sig);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv[0] is the path itself. argvStore keeps the strings alive while argv points into them.
  std::vector<std::string> argvStore;
  argvStore.push_back(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child-side ends were closed above whether or not spawn worked. End of file on out and err
  // therefore depends only on the child.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return std::nullopt;
  }
  return Process(pid, in[1], out[0], err[0], std::move(input));
}

Process::Process(pid_t pid, int in, int out, int err, std::string input)
    : pid_(pid), in_(in), out_(out), err_(err), input_(std::move(input)) {}

// The moved-from object gets -1 everywhere, so its destructor neither closes these descriptors nor
// kills the child.
Process::Process(Process&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), input_(std::move(o.input_)) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

// Pipes are closed first, then an unreaped child is killed and waited for, leaving no zombie.
// After finish, pid_ is -1 and this step is skipped.
Process::~Process() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

ProcessResult Process::finish(std::chrono::milliseconds timeout, const SignalPlan* plan) {
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + timeout;
  ProcessResult r;
  size_t written = 0;
  // With no plan there is nothing to deliver, so the signal counts as already sent.
  bool signalled = plan == nullptr;
  std::optional<Clock::time_point> fireAt;
  // Empty input closes standard input at once, so the child sees end of file. Otherwise the write
  // end becomes non-blocking, so a full pipe cannot stall the loop that also drains the child's
  // output.
  if (input_.empty()) {
    closeFd(in_);
  } else {
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
  }

  int st = 0;
  bool exited = false;
  while (!exited) {
    if (!signalled) {
      // `when` is checked on each pass, roughly every 5 ms. Once it holds, the firing time is
      // fixed, e.g. a delay of 200 ms fires about 200 ms after the condition first held.
      if (!fireAt && (!plan->when || plan->when())) {
        fireAt = Clock::now() + plan->delay;
      }
      if (fireAt && Clock::now() >= *fireAt) {
        ::kill(pid_, plan->sig);
        signalled = true;
      }
    }
    // Past the limit, SIGKILL is sent again on each pass until both pipes end and the child is
    // reaped. The loop has no other way out.
    if (Clock::now() >= limit) {
      ::kill(pid_, SIGKILL);
      r.timedOut = true;
    }

    // Only open descriptors are polled. Once all three are closed, n is 0 and the loop sleeps 5 ms
    // between waitpid checks.
    pollfd fds[3];
    nfds_t n = 0;
    if (in_ >= 0) {
      fds[n++] = {in_, POLLOUT, 0};
    }
    if (out_ >= 0) {
      fds[n++] = {out_, POLLIN, 0};
    }
    if (err_ >= 0) {
      fds[n++] = {err_, POLLIN, 0};
    }
    if (n > 0 && ::poll(fds, n, 5) > 0) {
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        if (fds[i].fd == in_) {
          // Partial writes just advance `written`. The end is closed when all input is out, or
          // when a write fails for a reason other than a full pipe or an interrupt.
          ssize_t w = ::write(in_, input_.data() + written, input_.size() - written);
          if (w > 0) {
            written += static_cast<size_t>(w);
          }
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input_.size()) {
            closeFd(in_);
          }
          continue;
        }
        char buf[4096];
        // A zero read, or an error other than EINTR or EAGAIN, ends that stream.
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (fds[i].fd == out_ ? r.out : r.err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          closeFd(fds[i].fd == out_ ? out_ : err_);
        }
      }
    } else if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Keep reading until both pipes are at their end, so that nothing written is lost.
    if (out_ < 0 && err_ < 0) {
      // WNOHANG keeps the loop turning, and so the time limit can still be enforced, while the
      // child is alive with both pipes closed.
      pid_t w = ::waitpid(pid_, &st, WNOHANG);
      exited = w == pid_;
    }
  }
  // The child has been reaped here, so the destructor must not kill or wait on it.
  pid_ = -1;
  closeFd(in_);
  // For example, exit(3) gives status 3 and termSignal 0, while death by SIGTERM leaves status -1
  // and sets termSignal to SIGTERM.
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.termSignal = WTERMSIG(st);
  }
  return r;
}

bool emulated(pid_t pid) {
  std::error_code ec;
  // If the link cannot be read, the path is empty, its file name is empty, and the answer is
  // false.
  const auto exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename();
  return exe.string().starts_with("qemu-");
}

bool underEmulation() {
  // Computed once, on the first call, and kept in a function-local static.
  static const bool yes = [] {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
      return false;
    }
    // The child blocks on the gate pipe until the parent closes its write end, so it is still
    // alive while its /proc entry is read.
    const pid_t child = ::fork();
    if (child == 0) {
      char c;
      ::close(gate[1]);
      // read returns 0 only once every write end is closed. That is why the child first closes its
      // own inherited copy.
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    ::close(gate[0]);
    // If fork failed, the answer is false and there is no child to reap.
    const bool answer = child > 0 && emulated(child);
    ::close(gate[1]);
    if (child > 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return answer;
  }();
  return yes;
}

}  // namespace lvg::testing
