// The demo gateway's front door. It accepts the connections and relays each one to the HTTP
// library over a socket pair, reading every request head whole before the library sees it
// (request_framer.h says what the library is given); answers go back as they come.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "request_framer.h"

namespace lvg::demo {

class RequestGuard {
 public:
  struct Link;
  // Hands the library its end of a new connection with the client's address; false when the
  // library did not take it (it has closed that descriptor then).
  using Admit = std::function<bool(int fd, const sockaddr* addr, socklen_t length)>;

  struct Options {
    size_t headLimit = 32 * 1024;  // a longer head goes through as it is: the library refuses it
    unsigned connectionLimit = 4000;
    std::chrono::milliseconds flushLimit{10000};  // an answer's end not taken by the client
  };

  RequestGuard(Options options, Admit admit);
  ~RequestGuard();
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // Takes over a bound, listening socket; false when the relay cannot start.
  bool start(int listenFd);
  // Closes the listening socket (returns once it is closed).
  void stopAccepting();
  // Closes every connection and ends the relay.
  void stop();
  // Connections open, counted from their acceptance to the last byte of their last answer
  // (the client's last bytes may still be read and dropped for up to 2 s after).
  unsigned connections() const;

  // The connection whose library end is `libraryFd` (once, from the library's notice of it).
  std::shared_ptr<Link> claim(int libraryFd);
  // Closes a connection at once (a deadline passed, or a drain): its answer is not finished.
  void cut(const std::shared_ptr<Link>& link);

 private:
  void run();
  void acceptAll();
  void setAccepting(bool on);
  void readClient(Link& l);
  void writeInner(Link& l);
  void pumpDown(Link& l);
  void linger(Link& l);
  void update(Link& l);
  void close(Link& l);
  void sweep();

  const Options options_;
  const Admit admit_;
  int epoll_ = -1;
  int wake_ = -1;
  int listen_ = -1;
  bool accepting_ = false;
  std::chrono::steady_clock::time_point acceptPause_{};
  std::thread thread_;
  // Owned by the relay's thread.
  std::unordered_map<Link*, std::shared_ptr<Link>> links_;
  std::vector<std::shared_ptr<Link>> closed_;  // kept until the events at hand are handled
  size_t lingering_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<int, std::shared_ptr<Link>> unclaimed_;
  std::vector<std::shared_ptr<Link>> cuts_;
  bool stopAccepting_ = false;
  bool stopping_ = false;
  bool listenClosed_ = false;
  std::atomic<unsigned> open_{0};
};

}  // namespace lvg::demo
