/*
 * Runs a child under a fresh pseudo-terminal and records what it writes there. run opens a
 * PtyPair, pre-types any input, and forks. In the child it makes the slave the controlling
 * terminal, optionally handing the foreground to a holder process, wires the standard streams and
 * calls the body. The parent drops its slave copy and reads the master, plus an optional stdout
 * pipe, without blocking until both end or time runs out, then reaps the child. The runOnPty
 * overloads supply the body, and renderScreen replays recorded bytes into a cell grid to give the
 * text a viewer would see.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <csignal>

#include "util/unicode.h"

namespace lvg::testing {
namespace {

// Resets the descriptor to -1, so a second call or the destructor closes nothing twice.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Appends what is readable on fd; false at its end (EOF, or EIO once no slave is open).
bool readSome(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // EAGAIN means nothing more for now, with the stream still open. A zero read, or any other
    // error such as EIO, ends it.
    return n < 0 && errno == EAGAIN;
  }
}

// In the child: makes the terminal the controlling one and, for a background run, hands its
// foreground to a holder process that lives as long as the child. Returns false on failure.
bool becomeTerminalJob(int slave, bool background) {
  // setsid leaves the child with a new session and no controlling terminal, which TIOCSCTTY needs
  // before it can claim the slave.
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
    return false;
  }
  if (!background) {
    return true;
  }
  // Taken before fork, so the holder can tell whether its parent died before PR_SET_PDEATHSIG was
  // in place.
  const pid_t parent = ::getpid();
  const pid_t holder = ::fork();
  if (holder < 0) {
    return false;
  }
  if (holder == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent already exited, no death signal will come, so the holder leaves on its own.
    if (::getppid() != parent) {
      _exit(0);
    }
    // The holder closes descriptors 0 to 1023 so it holds no copy of the slave or the pipe. Such a
    // copy would keep the parent's reads from reaching their end.
    for (int fd = 0; fd < 1024; ++fd) {
      ::close(fd);
    }
    // The holder waits here until the death signal kills it along with its parent.
    for (;;) {
      ::pause();
    }
  }
  // Both sides set the group, so whichever runs first, it exists before tcsetpgrp.
  ::setpgid(holder, holder);
  // The holder's group becomes the foreground, which leaves the child in a background group of its
  // own terminal.
  return ::tcsetpgrp(slave, holder) == 0;
}

PtyResult run(const std::function<void()>& childBody, const PtyOptions& options) {
  PtyResult result;
  auto pty = PtyPair::open(options.columns);
  // Any setup failure returns the default result: status -1 and no output.
  if (!pty) {
    return result;
  }
  // Typed before the program starts, so that it takes effect before the first byte it writes.
  if (!options.typed.empty() &&
      ::write(pty->master(), options.typed.data(), options.typed.size()) !=
          static_cast<ssize_t>(options.typed.size())) {
    return result;
  }
  int outPipe[2] = {-1, -1};
  if (!options.stdoutOnPty && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    return result;
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child starts with default signal handling and nothing blocked.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGTTOU}) {
      ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input is /dev/null, standard output is the slave or the pipe's write end, and
    // standard error is always the slave.
    int devNull = ::open("/dev/null", O_RDONLY);
    int outFd = options.stdoutOnPty ? pty->slave() : outPipe[1];
    // Status 127 marks a failure before the body ran. A body that returns, such as an execv that
    // failed, also ends with 127.
    if (devNull < 0 || !becomeTerminalJob(pty->slave(), options.background) ||
        ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
        ::dup2(pty->slave(), STDERR_FILENO) < 0) {
      _exit(127);
    }
    // Originals above descriptor 2 are closed once dup2 has copied them. The -1 entries of an
    // unused pipe are skipped.
    for (int fd : {devNull, pty->slave(), pty->master(), outPipe[0], outPipe[1]}) {
      if (fd > STDERR_FILENO) {
        ::close(fd);
      }
    }
    childBody();
    _exit(127);
  }
  // The parent drops its slave copy. Once the child side closes its last slave descriptor, the
  // master reads end and terminalOpen turns false.
  pty->closeSlave();
  closeFd(outPipe[1]);

  if (pid < 0) {
    closeFd(outPipe[0]);
    return result;
  }

  int master = pty->master();
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  if (outPipe[0] >= 0) {
    ::fcntl(outPipe[0], F_SETFL, ::fcntl(outPipe[0], F_GETFL) | O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool terminalOpen = true;
  bool outOpen = outPipe[0] >= 0;
  while (terminalOpen || outOpen) {
    // Rounded up to whole milliseconds, so 0.3 ms left polls for 1 ms rather than 0.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // SIGKILL goes to the group whose id is the child's pid, which setsid made a group leader, and
    // to the child itself.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores an entry with a negative fd, so a closed stream can stay in the array
    // unwatched.
    pollfd fds[2] = {{master, POLLIN, 0}, {outPipe[0], POLLIN, 0}};
    if (!terminalOpen) {
      fds[0].fd = -1;
    }
    if (!outOpen) {
      fds[1].fd = -1;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    if (terminalOpen && fds[0].revents != 0) {
      // Each read that grew the terminal text records its time and the running total, e.g. reads
      // of 10 and then 5 bytes give sizes 10 and 15.
      const size_t before = result.terminal.size();
      terminalOpen = readSome(master, result.terminal);
      const auto now = std::chrono::steady_clock::now();
      if (result.terminal.size() > before) {
        result.arrivals.push_back({now, result.terminal.size()});
      }
      if (!terminalOpen) {
        result.ended = now;
      }
    }
    if (outOpen && fds[1].revents != 0) {
      outOpen = readSome(outPipe[0], result.out);
    }
  }
  closeFd(outPipe[0]);

  int wstatus = 0;
  // The loop may end before the child exits, so this blocks until it does. After a timeout, the
  // SIGKILL makes that quick.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.termSignal = WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace

std::optional<PtyPair> PtyPair::open(int columns, int rows) {
  struct winsize ws = {};
  // openpty applies this size to the new terminal; the values are cast to unsigned short, as
  // winsize holds them.
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return std::nullopt;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Both ends are close-on-exec, so after exec a child keeps only the copies dup2 placed on
  // descriptors 0 to 2.
  struct termios tio = {};
  if (::tcgetattr(slave, &tio) == 0) {
    // Bytes pass unchanged (no "\n" to "\r\n"), and background jobs may write.
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Echo is off as well, so pre-typed input never appears among the recorded bytes.
    tio.c_lflag &= ~static_cast<tcflag_t>(TOSTOP | ECHO);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  return PtyPair(master, slave);
}

// The moved-from pair gets -1 for both ends, so its destructor closes nothing.
PtyPair::PtyPair(PtyPair&& other) noexcept : master_(other.master_), slave_(other.slave_) {
  other.master_ = -1;
  other.slave_ = -1;
}

PtyPair::~PtyPair() {
  closeFd(slave_);
  closeFd(master_);
}

void PtyPair::closeSlave() { closeFd(slave_); }

std::string PtyPair::drain() {
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  std::string got;
  char buf[4096];
  ssize_t n;
  // Reads until the master has no data (EAGAIN), reaches its end, or fails. Only EINTR retries.
  while ((n = ::read(master_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

PtyResult runOnPty(const std::string& path, const std::vector<std::string>& args,
                   const PtyOptions& options) {
  return run(
      [&] {
        std::vector<std::string> store{path};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : store) {
          argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
      },
      options);
}

PtyResult runOnPty(const std::function<int()>& body, const PtyOptions& options) {
  // The exit status keeps only the low eight bits of body's result, e.g. 256 is reported as 0.
  return run([&] { _exit(body()); }, options);
}

std::string renderScreen(std::string_view bytes, std::string* unexpected) {
  // One cell per column; "" is a blank cell, and a wide character's second cell holds "\0".
  std::vector<std::vector<std::string>> rows(1);
  size_t row = 0;
  size_t col = 0;
  // Only the first unexpected item is kept.
  auto note = [&](std::string what) {
    if (unexpected != nullptr && unexpected->empty()) {
      *unexpected = std::move(what);
    }
  };
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      col = 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      ++row;
      col = 0;
      // Rows are made on demand, so "\n\n" leaves an empty row between the two.
      if (rows.size() <= row) {
        rows.emplace_back();
      }
      ++i;
      continue;
    }
    if (c == 0x1b) {
      // ESC [ K cuts the row at the cursor, e.g. "abc\r\x1b[K" leaves the row empty.
      if (bytes.substr(i, 3) == "\x1b[K") {
        if (rows[row].size() > col) {
          rows[row].resize(col);
        }
        i += 3;
      } else {
        // Only the ESC byte is skipped here. The rest of such a sequence is then read as ordinary
        // text.
        note("escape sequence at byte " + std::to_string(i));
        ++i;
      }
      continue;
    }
    size_t width = 0;
    char32_t cp = util::decodeRune(bytes, i, width);
    // C0 controls, DEL and the C1 range U+0080 to U+009F are reported and skipped, each by the
    // bytes decodeRune reported.
    if (c < 0x20 || c == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      note("control character at byte " + std::to_string(i));
      i += width;
      continue;
    }
    std::string glyph(bytes.substr(i, width));
    i += width;
    // utf8proc gives 2 for wide characters, 1 for most others, and 0 or less for combining marks.
    int cells = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    std::vector<std::string>& line = rows[row];
    if (cells <= 0) {
      // A combining mark joins the character before it.
      if (col > 0 && col <= line.size()) {
        line[col - 1] += glyph;
      }
      continue;
    }
    if (line.size() < col + static_cast<size_t>(cells)) {
      line.resize(col + static_cast<size_t>(cells));
    }
    // Overwriting half of a wide character blanks its other half.
    if (line[col] == std::string(1, '\0') && col > 0) {
      line[col - 1].clear();
    }
    size_t after = col + static_cast<size_t>(cells);
    // Likewise, a character written over the first half of a wide one blanks the stale second half
    // after it.
    if (after < line.size() && line[after] == std::string(1, '\0')) {
      line[after].clear();
    }
    line[col] = glyph;
    for (size_t k = 1; k < static_cast<size_t>(cells); ++k) {
      line[col + k] = std::string(1, '\0');
    }
    col = after;
  }
  std::string screen;
  // Unwritten cells inside a row become spaces and continuation cells vanish, e.g. "ab\rX" renders
  // as "Xb".
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string text;
    for (const std::string& cell : rows[r]) {
      if (cell.empty()) {
        text += ' ';
      } else if (cell != std::string(1, '\0')) {
        text += cell;
      }
    }
    if (r > 0) {
      screen += '\n';
    }
    screen += text;
  }
  return screen;
}

}  // namespace lvg::testing
