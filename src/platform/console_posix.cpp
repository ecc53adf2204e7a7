// The POSIX side of console.h: termios for the prompt without echo, with the job control a shell
// gives (a stop, the background, the foreground again), and the foreground process group for the
// live line.
#if !defined(_WIN32)

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include "platform/console.h"

namespace lvg::platform {
namespace {

// The state the signal handlers act on while echo is off. One prompt at a time: the process
// has a single thread and one terminal.
int gFd = -1;
termios gSaved;
termios gQuiet;
// Set while the quiet settings may be on the terminal: they must come off before the process
// stops or dies.
volatile sig_atomic_t gQuietOn = 0;
// Set when the process was stopped or continued during the prompt: what was typed is gone, and
// the prompt starts again.
volatile sig_atomic_t gResumed = 0;

// Signals that stop the process: the terminal gets its settings back first.
constexpr std::array kStopSignals = {SIGTSTP, SIGTTIN, SIGTTOU};

// Signals whose default action ends the process. Only those still at their default are caught;
// a signal the program handles (the cancellation) or ignores takes its own course.
constexpr std::array kEndingSignals = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGVTALRM, SIGPROF,
    SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,  SIGILL,  SIGSEGV,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

void putSavedBack() {
  if (gQuietOn != 0) {
    ::tcsetattr(gFd, TCSANOW, &gSaved);
    gQuietOn = 0;
  }
}

// Delivers `sig` again with its default action: the process stops (and goes on from here when
// continued) or ends.
void raiseDefault(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction mine = {};
  ::sigaction(sig, &dfl, &mine);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(sig);
  ::sigaction(sig, &mine, nullptr);
}

extern "C" void onStopSignal(int sig) {
  const int savedErrno = errno;
  putSavedBack();
  gResumed = 1;
  raiseDefault(sig);
  errno = savedErrno;
}

extern "C" void onContinue(int) {
  const int savedErrno = errno;
  gResumed = 1;
  // Back in the foreground (fg): echo goes off at once, before the user types on, and what was
  // typed while stopped is dropped. In the background the terminal is the shell's: untouched.
  if (::tcgetpgrp(gFd) == ::getpgrp()) {
    gQuietOn = 1;
    ::tcsetattr(gFd, TCSAFLUSH, &gQuiet);
  }
  errno = savedErrno;
}

extern "C" void onEndingSignal(int sig) {
  putSavedBack();
  raiseDefault(sig);
}

// Installs the handlers for the time of the prompt and puts everything back on the way out:
// the terminal's settings (when the quiet ones may be on), then the previous handlers.
class PromptSignals {
 public:
  PromptSignals() {
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    // Handlers change the terminal's settings: no stop signal may interrupt them, and with
    // SIGTTOU blocked a change made while in the background is not stopped.
    for (int sig : kStopSignals) {
      sigaddset(&sa.sa_mask, sig);
    }
    sigaddset(&sa.sa_mask, SIGCONT);
    // No SA_RESTART: the read is interrupted, so that the prompt can start again.
    sa.sa_flags = 0;
    size_t n = 0;
    sa.sa_handler = onStopSignal;
    for (int sig : kStopSignals) {
      install(n++, sig, sa, false);
    }
    sa.sa_handler = onContinue;
    install(n++, SIGCONT, sa, false);
    sa.sa_handler = onEndingSignal;
    for (int sig : kEndingSignals) {
      install(n++, sig, sa, true);
    }
  }
  ~PromptSignals() {
    while (gQuietOn != 0 && ::tcsetattr(gFd, TCSANOW, &gSaved) != 0 && errno == EINTR) {
    }
    gQuietOn = 0;
    for (const Previous& p : previous_) {
      if (p.installed) {
        ::sigaction(p.sig, &p.action, nullptr);
      }
    }
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;

 private:
  struct Previous {
    int sig = 0;
    bool installed = false;
    struct sigaction action = {};
  };

  void install(size_t slot, int sig, const struct sigaction& sa, bool onlyDefault) {
    Previous& p = previous_[slot];
    p.sig = sig;
    if (::sigaction(sig, nullptr, &p.action) != 0) {
      return;
    }
    if (onlyDefault && p.action.sa_handler != SIG_DFL) {
      return;
    }
    p.installed = ::sigaction(sig, &sa, nullptr) == 0;
  }

  std::array<Previous, kStopSignals.size() + 1 + kEndingSignals.size()> previous_{};
};

// Switches echo off; a job in the background is stopped by the kernel here until it is brought
// to the foreground. `flush` drops what was typed before. 0, or the errno value of the failure.
int quiet(int fd, bool flush) {
  for (;;) {
    gQuietOn = 1;
    if (::tcsetattr(fd, flush ? TCSAFLUSH : TCSANOW, &gQuiet) == 0) {
      return 0;
    }
    const int err = errno;
    gQuietOn = 0;
    if (err != EINTR) {
      return err;
    }
  }
}

}  // namespace

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool isForegroundTerminal(int fd) {
  if (fd < 0 || ::isatty(fd) != 1) {
    return false;
  }
  // -1 (ENOTTY) when the terminal is not this process's controlling terminal.
  pid_t foreground = ::tcgetpgrp(fd);
  return foreground != -1 && foreground == ::getpgrp();
}

bool isControllingTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1 && ::tcgetpgrp(fd) != -1; }

int terminalColumns(int fd) {
  struct winsize ws = {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 0;
}

bool terminalTakesWrite(int fd) {
  pollfd pfd = {fd, POLLOUT, 0};
  return fd < 0 || (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0);
}

int readHiddenLine(int fd, std::string& line, const std::function<void()>& again) {
  termios saved;
  if (::tcgetattr(fd, &saved) != 0) {
    return errno;
  }
  gFd = fd;
  gSaved = saved;
  gQuiet = saved;
  gQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  gQuiet.c_lflag |= ICANON | ISIG;
  gQuiet.c_iflag |= ICRNL;
  gResumed = 0;
  PromptSignals signals;

  for (bool first = true;; first = false) {
    if (const int err = quiet(fd, !first); err != 0) {
      return err;
    }
    gResumed = 0;
    if (!first && again) {
      again();
    }
    line.clear();
    for (;;) {
      if (gResumed != 0) {
        break;
      }
      // One byte at a time: nothing past the line feed may be taken from the terminal.
      char c;
      ssize_t n = ::read(fd, &c, 1);
      if (gResumed != 0) {
        break;
      }
      if (n < 0) {
        // Any other signal does not end the prompt; the invocation's cancellation is not
        // observed here.
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      if (n == 0) {
        return line.empty() ? kEndOfInput : 0;
      }
      switch (c) {
        case '\n':
          return 0;
        case '\r':
          break;
        case '\b':
          if (!line.empty()) {
            line.pop_back();
          }
          break;
        default:
          line.push_back(c);
      }
    }
  }
}

}  // namespace lvg::platform

#endif  // !_WIN32
