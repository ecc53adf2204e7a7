// The terminal, a console on Windows: whether a stream is one, whether the live status line may
// be drawn on it and how wide it is, and one line read from it without echo. The POSIX side is
// console_posix.cpp (termios, the foreground process group, job control), the Windows side
// console_win32.cpp (the console's modes, ReadConsoleW). docs/PLATFORM.md has the table.
#pragma once

#include <functional>
#include <string>

namespace lvg::platform {

// True when the descriptor or standard stream `fd` is a terminal: isatty on POSIX; on Windows a
// console (GetConsoleMode succeeds on its handle), which NUL and the other character devices
// are not. False for fd < 0.
bool isTerminal(int fd);

// True when `fd` is the controlling terminal, in the foreground or not: a job that a shell can
// bring to the foreground later. Windows: a console whose output takes virtual-terminal
// sequences; ENABLE_VIRTUAL_TERMINAL_PROCESSING is turned on here when it is off (and put back
// by exitNow), and a console that refuses it (before Windows 10) answers false, so that no
// escape is ever written to it.
bool isControllingTerminal(int fd);
// True when `fd` is a terminal and this process's group is its foreground group: a job in the
// background (Ctrl-Z, bg) is not. Windows knows no job control (no SIGTSTP, SIGCONT, SIGTTOU,
// no background job of a console): the same answer as isControllingTerminal.
bool isForegroundTerminal(int fd);
// The width of the terminal in columns (POSIX: TIOCGWINSZ; Windows: the visible window of the
// console's screen buffer, GetConsoleScreenBufferInfo), or 0 when unknown.
int terminalColumns(int fd);
// False when a write to the terminal would block now: POSIX, output paused by flow control
// (Ctrl-S), which poll reports as no room. True for fd < 0. Windows: always true; a console
// has no such question (a console paused by a selection holds the write until it ends).
bool terminalTakesWrite(int fd);

// What readHiddenLine returns when the input ended before any byte.
inline constexpr int kEndOfInput = -1;

// Reads one line from the terminal `fd` without echo: 0 with the line in `line`, kEndOfInput,
// or the errno value of the failure. The previous settings come back on every way out. The line
// ends at the first LF (not included); CR bytes are dropped and a backspace removes the last
// byte collected (on Windows the last character). Input that ends after some bytes yields them.
//
// POSIX: canonical editing and the signal keys stay on and a typed CR arrives as LF. The
// settings also come back before the process is stopped (Ctrl-Z, SIGTTIN, SIGTTOU) and before a
// signal whose default action ends it. When the process goes on after a stop, echo goes off
// again before another byte is read, what was typed is dropped, and the line starts anew:
// `again` is called then (to ask for the line again) once the process is in the foreground with
// echo off. A signal the program handles (the cancellation) does not end the read.
//
// Windows: the console's line input with echo off, read as UTF-16 (ReadConsoleW) and returned
// in UTF-8; a line that begins with Ctrl-Z is the end of input. Ctrl-C, Ctrl-Break and the
// console's close put the previous mode back on the console's handler thread (before the next
// handler, the program's cancellation or the system's end of the process, runs); the read then
// returns EINTR when the console ends it. No job control, so `again` is never called.
int readHiddenLine(int fd, std::string& line, const std::function<void()>& again);

}  // namespace lvg::platform
