// A one-way signal: raised once, by a thread or by a signal handler, and seen by every waiter
// at once. On POSIX a non-blocking self-pipe, whose read end a poll loop (curl_multi_poll, the
// MCP server's input) waits on beside its own descriptors; on Windows a manual-reset event plus
// the callbacks that wake loops which cannot wait on it (curl_multi_wakeup), since a pipe there
// cannot be waited on beside a socket.
#pragma once

#include <chrono>
#include <cstddef>

namespace lvg::platform {

class WakeSignal {
 public:
  using Callback = void (*)(void*);

  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Raises the signal. On POSIX async-signal-safe (one byte written; errno kept); on Windows,
  // where the console's handler runs on a thread of its own, it also calls every callback
  // added. Raising it again changes nothing more than the first time.
  void raise() noexcept;
  // POSIX: readable once raised, never read from. -1 on Windows, and where the pipe could not
  // be made (waitFor then sleeps out its time).
  int fd() const noexcept { return readFd_; }
  // Waits until the signal is raised or `timeout` has passed; true when it was raised.
  bool waitFor(std::chrono::milliseconds timeout) const;

  // Windows: `fn(arg)` is called by raise() on the raising thread, or here at once when the
  // signal is already up. POSIX: nothing, the descriptor wakes every waiter (a signal handler
  // can call nothing back). The pair is removed before whatever `arg` names goes.
  void addCallback(Callback fn, void* arg);
  void removeCallback(Callback fn, void* arg);

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  // Windows: the event (a HANDLE), and the callbacks under their own lock.
  void* event_ = nullptr;
  struct Callbacks;
  Callbacks* callbacks_ = nullptr;
};

}  // namespace lvg::platform
