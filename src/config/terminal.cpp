#include "config/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fs.h"

namespace lvg::config {
namespace {

// Puts the saved settings back when the read ends, however it ends.
class TerminalRestore {
 public:
  TerminalRestore(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TerminalRestore() {
    while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
  }
  TerminalRestore(const TerminalRestore&) = delete;
  TerminalRestore& operator=(const TerminalRestore&) = delete;

 private:
  int fd_;
  termios saved_;
};

}  // namespace

util::Result<std::string> readLineNoEcho(int fd) {
  termios saved;
  if (::tcgetattr(fd, &saved) != 0) {
    return util::plainError(util::sysReason(errno));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return util::plainError(util::sysReason(errno));
  }
  TerminalRestore restore(fd, saved);

  std::string line;
  for (;;) {
    // One byte at a time: nothing past the line feed may be taken from the terminal.
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // A signal does not end the prompt; the invocation's cancellation is not observed here.
      if (errno == EINTR) {
        continue;
      }
      return util::plainError(util::sysReason(errno));
    }
    if (n == 0) {
      if (line.empty()) {
        return util::plainError("EOF");
      }
      return line;
    }
    switch (c) {
      case '\n':
        return line;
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

}  // namespace lvg::config
