// One line read from a terminal with echo switched off (the user key).
#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace lvg::config {

// Reads one line from the terminal `fd` without echo (on Windows, the console). Canonical
// editing and the signal keys stay on and a typed CR arrives as LF; the previous settings are
// restored on every way out. The line ends at the first LF (not included); CR bytes are dropped
// and a backspace byte removes the last byte collected. Input that ends after some bytes yields
// them; input that ends before any byte fails with "EOF". The error's text is the bare reason.
//
// The previous settings also come back before the process is stopped (Ctrl-Z, SIGTTIN,
// SIGTTOU) and before a signal whose default action ends it. When the process goes on after a
// stop, echo goes off again before another byte is read, what was typed is dropped, and the
// line starts anew: `again` is called then (to ask for the line again) once the process is in
// the foreground with echo off. Windows has no job control; there Ctrl-C and the console's
// close give the console its mode back, and a read that Ctrl-C ends fails (EINTR's reason).
// platform/console.h has the details of each system.
util::Result<std::string> readLineNoEcho(int fd, const std::function<void()>& again = {});

}  // namespace lvg::config
