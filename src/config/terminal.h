// One line read from a terminal with echo switched off (the user key).
#pragma once

#include <string>

#include "util/error.h"

namespace lvg::config {

// Reads one line from the terminal `fd` without echo. Canonical editing and the signal keys stay
// on and a typed CR arrives as LF; the previous settings are restored on every way out. The
// line ends at the first LF (not included); CR bytes are dropped and a backspace byte removes
// the last byte collected. Input that ends after some bytes yields them; input that ends before
// any byte fails with "EOF". The error's text is the bare reason.
util::Result<std::string> readLineNoEcho(int fd);

}  // namespace lvg::config
