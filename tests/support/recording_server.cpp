#include "support/recording_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace lvg::testing {

int listenOnLoopback(int& port, const char* who) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error(std::string(who) + ": cannot listen on loopback");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

RecordingServer::RecordingServer(std::string reply) : reply_(std::move(reply)) {
  listen_ = listenOnLoopback(port_, "recording server");
  thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_);
}

std::string RecordingServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void RecordingServer::serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) {
      continue;
    }
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    ++connections_;
    serveOne(fd);
    ::close(fd);
  }
}

void RecordingServer::serveOne(int fd) {
  using Clock = std::chrono::steady_clock;
  std::string mine;
  bool answered = false;
  Clock::time_point quietUntil = Clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (!stop_ && Clock::now() < quietUntil) {
    pollfd c{fd, POLLIN, 0};
    if (::poll(&c, 1, 10) <= 0) {
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return;
    }
    mine.append(buf, static_cast<size_t>(n));
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.append(buf, static_cast<size_t>(n));
    }
    if (!answered && mine.find("\r\n\r\n") != std::string::npos) {
      answered = true;
      [[maybe_unused]] ssize_t sent = ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      // What arrives in the next moments is recorded too, then the connection ends.
      quietUntil = Clock::now() + std::chrono::milliseconds(500);
    }
  }
}

}  // namespace lvg::testing
