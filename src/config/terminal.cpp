/*
 * Wraps platform::readHiddenLine in a Result: kEndOfInput becomes the error "EOF", any other
 * nonzero code its system reason, and zero the line.
 */
#include "config/terminal.h"

#include "platform/console.h"
#include "util/fs.h"

namespace lvg::config {

util::Result<std::string> readLineNoEcho(int fd, const std::function<void()>& again) {
  std::string line;
  const int r = platform::readHiddenLine(fd, line, again);
  if (r == platform::kEndOfInput) {
    return util::plainError("EOF");
  }
  if (r != 0) {
    return util::plainError(util::sysReason(r));
  }
  return line;
}

}  // namespace lvg::config
