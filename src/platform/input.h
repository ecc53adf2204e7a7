// Waiting for what another process feeds (a pipe, a FIFO, a terminal or console, a file), so that
// util/input_wait can keep every read within the caller's cancellation and deadline: a POSIX
// side (input_posix.cpp: fcntl, poll) and a Windows one (input_win32.cpp: PeekNamedPipe, the
// console's input buffer) beside each other. docs/PLATFORM.md has the table.
#pragma once

#include <chrono>

#include "platform/files.h"

namespace lvg::platform {

// Whether a read of `h` waits until there is something to read: on POSIX a descriptor without
// O_NONBLOCK (never set here: the open description may be the shell's); on Windows a pipe or a
// character device (a console), whose reads always wait. A file's reads never wait.
bool readsWait(NativeHandle h);

// What a look at an input handle found; nothing yet when all are false.
struct InputEvents {
  // Something to read, or an error that a read will report.
  bool data = false;
  // The writer has gone: a read finds what is left, then the end.
  bool hangUp = false;
  // The system cannot tell: POSIX poll's POLLNVAL (macOS answers it for terminal devices other
  // than ptys); on Windows a character device other than a console (a serial port).
  bool unservable = false;

  bool any() const { return data || hangUp || unservable; }
};

// Looks at `h`, waiting at most `timeout` for data, an end or an error, or for the descriptor
// `wakeFd` (a cancellation's; -1 for none) to become readable; an interrupted wait reports
// nothing. POSIX: poll. Windows, where nothing waits on a pipe beside anything else: a file has
// data at once; a pipe has data when PeekNamedPipe counts bytes in it, and has ended when it
// reports the writer gone, looked at every kInputLookInterval; a console has data once its
// input buffer holds a line (line input: a key-down Enter; otherwise any key-down character),
// and the wait ends at its first input event. `wakeFd` is -1 there (a Cancel has no
// descriptor): the caller passes a short timeout and looks at its cancellation in between.
InputEvents pollInput(NativeHandle h, std::chrono::milliseconds timeout, int wakeFd);

// How long a caller that cannot wait on an input beside its own wait (pollableDescriptor is -1)
// waits before it looks again.
inline constexpr std::chrono::milliseconds kInputLookInterval{10};

// The descriptor a poll loop of the caller's (curl_multi_poll) may wait on for the input `h`: h
// itself on POSIX; -1 on Windows, where libcurl waits on sockets alone.
int pollableDescriptor(NativeHandle h);

// Whether the descriptor `fd` that a caller waits on in curl_multi_poll has something to report
// now (data, an end, an error, or poll's POLLNVAL); on Windows such a descriptor is a socket.
bool descriptorReady(int fd);

// A new handle for the open file behind the descriptor `fd` (0, 1, 2: the standard ones on
// Windows), not inherited by child processes: what opening /dev/stdin or /dev/fd/N hands back
// on macOS. kNoHandle, with errno, on failure.
NativeHandle duplicateDescriptor(int fd);

}  // namespace lvg::platform
