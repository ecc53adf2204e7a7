/*
 * Drives one program under a miniature job-control shell on a pseudo-terminal. start opens the
 * terminal and three pipes, then forks a shell process that runs runShell: the shell forks the job
 * into its own process group, reads one-byte commands from the commands pipe, and writes its
 * acknowledgements and the job's state changes as text lines on the events pipe. In the test
 * process, pump drains the terminal, the job's stdout and the events pipe into buffers; command,
 * nextEvent, waitForText and finish all loop on pump. Closing the commands pipe, as the destructor
 * does first, makes the shell kill any running job and exit.
 */
#include "support/job_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace lvg::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Resets the descriptor to -1, so a second call, or a call on a moved-from object, does nothing.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The shell's side writes with nothing but system calls: it is a child of a process that has
// other threads.
void say(int fd, const char* what, int number) {
  // Only system calls, no allocation: the name is cut to 20 bytes and the number has at most 10
  // digits, so 48 bytes is enough; say(fd, "stopped", 20) writes "stopped 20\n".
  char buf[48];
  size_t n = 0;
  for (const char* p = what; *p != '\0' && n < 20; ++p) {
    buf[n++] = *p;
  }
  // A negative number means a bare word, as in "ok".
  if (number >= 0) {
    buf[n++] = ' ';
    char digits[12];
    size_t d = 0;
    // The digits come out least significant first and are written back reversed; do-while makes 0
    // print as "0".
    do {
      digits[d++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number > 0 && d < sizeof digits);
    while (d > 0) {
      buf[n++] = digits[--d];
    }
  }
  buf[n++] = '\n';
  (void)!::write(fd, buf, n);
}

// The shell: session leader with the terminal as its controlling one, the job in a group of its
// own. Never returns.
[[noreturn]] void runShell(int slave, int commands, int events, int outWrite, char* const* argv) {
  // Dispositions and the mask are inherited from the test process; the shell and its job start
  // from the defaults (signal fails for SIGKILL and SIGSTOP, which is ignored).
  for (int sig = 1; sig < NSIG; ++sig) {
    ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // setsid drops the inherited controlling terminal so TIOCSCTTY can take the slave; on failure no
  // "job" event is sent and start returns nullopt.
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
    _exit(127);
  }
  // As a shell: the job-control signals never stop the shell itself.
  ::signal(SIGTTOU, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);
  ::signal(SIGTSTP, SIG_IGN);
  // The shell's own modes, put back on the terminal each time the job stops.
  termios shellModes = {};
  ::tcgetattr(slave, &shellModes);

  const pid_t job = ::fork();
  if (job < 0) {
    _exit(127);
  }
  // The job's side: its own group, in the foreground, with default job-control signals so Ctrl-Z
  // and background reads and writes stop it.
  if (job == 0) {
    ::setpgid(0, 0);
    ::tcsetpgrp(slave, ::getpid());
    ::signal(SIGTTOU, SIG_DFL);
    ::signal(SIGTTIN, SIG_DFL);
    ::signal(SIGTSTP, SIG_DFL);
    // Standard input and error on the terminal, standard output on the pipe that out() reads.
    if (::dup2(slave, STDIN_FILENO) < 0 || ::dup2(outWrite, STDOUT_FILENO) < 0 ||
        ::dup2(slave, STDERR_FILENO) < 0) {
      _exit(127);
    }
    // Only 0 to 2 stay open in the program, so the extra slave and out-pipe descriptors go away
    // and the out pipe ends when the program's stdout closes.
    for (int fd = 3; fd < 1024; ++fd) {
      ::close(fd);
    }
    ::execv(argv[0], argv);
    // A failed exec shows up as "exited 127".
    _exit(127);
  }
  // Both sides set the group, so whichever runs first, it exists before tcsetpgrp.
  ::setpgid(job, job);
  ::tcsetpgrp(slave, job);
  ::close(outWrite);
  // The first event line; start parses the job's pid from it.
  say(events, "job", job);

  // Once the job has been reaped, no more waitpid, and the shutdown path skips the kill.
  bool ended = false;
  for (;;) {
    // Polls commands for 5 ms, then checks the job, so both are served in one loop.
    pollfd p = {commands, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char c = 0;
      ssize_t n = ::read(commands, &c, 1);
      // End of the commands pipe: the job's group is killed and reaped if still running, and the
      // shell exits 0 so the destructor's waitpid returns.
      if (n <= 0) {
        if (!ended) {
          ::kill(-job, SIGKILL);
          ::waitpid(job, nullptr, 0);
        }
        _exit(0);
      }
      switch (c) {
        // The terminal goes to the job before SIGCONT, so the resumed job reads without SIGTTIN.
        case 'F':
          ::tcsetpgrp(slave, job);
          ::kill(-job, SIGCONT);
          break;
        // Without the terminal, the job's reads raise SIGTTIN, and its writes SIGTTOU only with
        // TOSTOP.
        case 'B':
          ::kill(-job, SIGCONT);
          break;
        case 'T':
        case 't': {
          // Both the saved modes and the live terminal change, and only the TOSTOP bit of the
          // terminal, so the job's other modes stay and a later stop restores the new setting.
          if (c == 'T') {
            shellModes.c_lflag |= TOSTOP;
          } else {
            shellModes.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
          }
          termios now = {};
          ::tcgetattr(slave, &now);
          now.c_lflag =
              (now.c_lflag & ~static_cast<tcflag_t>(TOSTOP)) | (shellModes.c_lflag & TOSTOP);
          ::tcsetattr(slave, TCSANOW, &now);
          break;
        }
        default:
          break;
      }
      // Every command byte, even an unknown one, is acknowledged after it took effect.
      say(events, "ok", -1);
    }
    if (ended) {
      continue;
    }
    int status = 0;
    // WUNTRACED and WCONTINUED report stops and resumes as well as the end.
    const pid_t got = ::waitpid(job, &status, WNOHANG | WUNTRACED | WCONTINUED);
    if (got != job) {
      continue;
    }
    // The shell's group is its own pid, as session leader.
    if (WIFSTOPPED(status)) {
      // The shell takes the terminal back, with its own modes.
      ::tcsetpgrp(slave, ::getpgrp());
      ::tcsetattr(slave, TCSANOW, &shellModes);
      say(events, "stopped", WSTOPSIG(status));
    } else if (WIFCONTINUED(status)) {
      say(events, "continued", -1);
    } else if (WIFEXITED(status)) {
      // On exit or kill the terminal keeps whatever modes the job left.
      ended = true;
      say(events, "exited", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      ended = true;
      say(events, "killed", WTERMSIG(status));
    }
  }
}

// Lets pump's read loops stop at EAGAIN instead of blocking.
void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::optional<JobShell> JobShell::start(const std::string& path,
                                        const std::vector<std::string>& args, Options options) {
  // The columns come from options; the rows are fixed at 24.
  struct winsize ws = {};
  ws.ws_col = static_cast<unsigned short>(options.columns);
  ws.ws_row = 24;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return std::nullopt;
  }
  termios tio = {};
  ::tcgetattr(slave, &tio);
  // A shell's cooked modes, with the bytes passed on unchanged.
  tio.c_lflag |= ECHO | ICANON | ISIG;
  // Without OPOST, "\n" reaches terminal_ unchanged rather than as "\r\n".
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (options.tostop) {
    tio.c_lflag |= TOSTOP;
  } else {
    tio.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
  }
  ::tcsetattr(slave, TCSANOW, &tio);

  // commands go from here to the shell, events from the shell to here, out from the job's stdout
  // to here.
  int commands[2];
  int events[2];
  int out[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0 ||
      ::pipe2(out, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  // argv is built before fork, so the child allocates nothing.
  std::vector<std::string> store{path};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  const pid_t shell = ::fork();
  // The child keeps only its ends; runShell never returns.
  if (shell == 0) {
    ::close(master);
    ::close(commands[1]);
    ::close(events[0]);
    ::close(out[0]);
    runShell(slave, commands[0], events[1], out[1], argv.data());
  }
  ::close(slave);
  ::close(commands[0]);
  ::close(events[1]);
  ::close(out[1]);
  // The parent has already closed the child's ends, so each pipe sees end of file once its writer
  // is gone.
  if (shell < 0) {
    ::close(master);
    ::close(commands[1]);
    ::close(events[0]);
    ::close(out[0]);
    return std::nullopt;
  }
  nonBlocking(master);
  nonBlocking(events[0]);
  nonBlocking(out[0]);
  // If no "job" line arrives within 5 s, js is destroyed on return: its destructor closes commands
  // and reaps the shell.
  JobShell js(shell, master, commands[1], events[0], out[0]);
  const std::string first = js.nextEvent(std::chrono::seconds(5));
  if (first.rfind("job ", 0) != 0) {
    return std::nullopt;
  }
  // The pid is also the group id, since the job called setpgid(0, 0).
  js.job_ = std::stoi(first.substr(4));
  return js;
}

JobShell::JobShell(pid_t shell, int master, int commands, int events, int out)
    : shell_(shell), master_(master), commands_(commands), events_(events), out_(out) {}

// The source is left with -1 everywhere, so its destructor neither closes nor waits; start returns
// by moving into the optional.
JobShell::JobShell(JobShell&& other) noexcept
    : shell_(other.shell_),
      job_(other.job_),
      master_(other.master_),
      commands_(other.commands_),
      events_(other.events_),
      out_(other.out_),
      terminal_(std::move(other.terminal_)),
      stdout_(std::move(other.stdout_)),
      eventBytes_(std::move(other.eventBytes_)),
      queued_(std::move(other.queued_)) {
  other.shell_ = -1;
  other.master_ = other.commands_ = other.events_ = other.out_ = -1;
}

// commands closes first, so the shell kills the job and exits; the other descriptors close after
// it is reaped.
JobShell::~JobShell() {
  // The shell kills a job still running when its commands end.
  closeFd(commands_);
  if (shell_ > 0) {
    while (::waitpid(shell_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(events_);
  closeFd(out_);
  closeFd(master_);
}

// Waits up to `wait` for any of the three sources, drains each until EAGAIN or end, then moves
// complete event lines to queued_: "ok\nstopped 2" queues "ok" and keeps "stopped 2" until its
// newline.
void JobShell::pump(std::chrono::milliseconds wait) {
  pollfd fds[3] = {{master_, POLLIN, 0}, {events_, POLLIN, 0}, {out_, POLLIN, 0}};
  ::poll(fds, 3, static_cast<int>(wait.count()));
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master_, buf, sizeof buf)) > 0) {
    terminal_.append(buf, static_cast<size_t>(n));
  }
  while (out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0) {
    stdout_.append(buf, static_cast<size_t>(n));
  }
  while ((n = ::read(events_, buf, sizeof buf)) > 0) {
    eventBytes_.append(buf, static_cast<size_t>(n));
  }
  for (size_t nl; (nl = eventBytes_.find('\n')) != std::string::npos;) {
    queued_.push_back(eventBytes_.substr(0, nl));
    eventBytes_.erase(0, nl + 1);
  }
}

// Waits up to 5 s in 5 ms steps for an "ok", removing only the first one; job events stay queued
// for nextEvent. False when the write fails or no "ok" comes.
bool JobShell::command(char c) {
  if (::write(commands_, &c, 1) != 1) {
    return false;
  }
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    pump(std::chrono::milliseconds(5));
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (*it == "ok") {
        queued_.erase(it);
        return true;
      }
    }
  }
  return false;
}

void JobShell::type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

void JobShell::signalJob(int sig) { ::kill(-job_, sig); }

bool JobShell::background() { return command('B'); }
bool JobShell::foreground() { return command('F'); }
bool JobShell::setTostop(bool on) { return command(on ? 'T' : 't'); }

// A `from` past the end matches nothing until enough bytes have arrived; at least one pump runs
// even with a zero timeout.
bool JobShell::waitForText(std::string_view text, size_t from, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    pump(std::chrono::milliseconds(5));
    if (from <= terminal_.size() && terminal_.find(text, from) != std::string::npos) {
      return true;
    }
    if (Clock::now() >= end) {
      return false;
    }
  }
}

std::string JobShell::nextEvent(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    pump(std::chrono::milliseconds(5));
    // "ok" lines are skipped but left for command to consume.
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (*it != "ok") {
        std::string e = *it;
        queued_.erase(it);
        return e;
      }
    }
    if (Clock::now() >= end) {
      return "";
    }
  }
}

// One non-waiting pump; job events are taken in order and "ok" lines stay queued.
std::vector<std::string> JobShell::pendingEvents() {
  pump(std::chrono::milliseconds(0));
  std::vector<std::string> got;
  for (auto it = queued_.begin(); it != queued_.end();) {
    if (*it == "ok") {
      ++it;
      continue;
    }
    got.push_back(*it);
    it = queued_.erase(it);
  }
  return got;
}

// Stops and resumes are read and dropped until the job ends; the extra 20 ms pump collects output
// that arrives with or after the end event.
int JobShell::finish(int* killedBy, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    std::string e = nextEvent(std::max(left, std::chrono::milliseconds(0)));
    if (e.rfind("exited ", 0) == 0) {
      pump(std::chrono::milliseconds(20));
      // "exited " and "killed " are both 7 bytes long.
      return std::stoi(e.substr(7));
    }
    if (e.rfind("killed ", 0) == 0) {
      pump(std::chrono::milliseconds(20));
      if (killedBy != nullptr) {
        *killedBy = std::stoi(e.substr(7));
      }
      return -1;
    }
    // Timeout: -1, with killedBy untouched.
    if (e.empty()) {
      return -1;
    }
  }
}

const std::string& JobShell::terminal() {
  pump(std::chrono::milliseconds(0));
  return terminal_;
}

const std::string& JobShell::out() {
  pump(std::chrono::milliseconds(0));
  return stdout_;
}

// tcgetattr on the master reports the pseudo-terminal's current modes.
std::optional<termios> JobShell::modes() const {
  termios t = {};
  if (::tcgetattr(master_, &t) != 0) {
    return std::nullopt;
  }
  return t;
}

}  // namespace lvg::testing
