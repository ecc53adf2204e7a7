/*
 * A loopback TCP server, in clear or TLS, that records every byte clients send and answers with a
 * fixed reply once the received text contains a trigger. The constructor loads any TLS identity,
 * binds a system-chosen port and starts one thread running serve. serve accepts connections one at
 * a time and hands each to serveOne, with Link hiding whether the connection is plain or TLS.
 * received() copies the shared buffer under the mutex. The destructor sets stop_ and joins the
 * thread before closing the listener.
 */
#include "support/recording_server.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace lvg::testing {

// Binding to port 0 lets the system pick a free port, which getsockname reads back into `port`.
// Any failure closes the socket and throws, naming `who`.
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

struct RecordingServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// One accepted connection, read and written in clear or through TLS.
class Link {
 public:
  // Without a TLS context the connection stays plain. Otherwise the handshake runs here, and a
  // failure is only recorded.
  Link(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) {
      return;
    }
    // A client that stalls in the handshake cannot hold the server for ever.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1) {
      failed_ = true;
    }
  }
  // close_notify is sent only after a completed handshake.
  ~Link() {
    if (ssl_ != nullptr) {
      if (!failed_) {
        SSL_shutdown(ssl_);
      }
      SSL_free(ssl_);
    }
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool failed() const { return failed_; }
  // Whether something can be read within `ms` milliseconds.
  bool readable(int ms) {
    // TLS may hold decrypted bytes already taken off the socket, which poll cannot see, so these
    // are checked first.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  ssize_t receive(char* buf, size_t len) {
    if (ssl_ == nullptr) {
      return ::recv(fd_, buf, len, 0);
    }
    // SSL_read's zero and negative results both become -1, which serveOne treats as the end.
    int n = SSL_read(ssl_, buf, static_cast<int>(len));
    return n > 0 ? n : -1;
  }
  void send(const std::string& data) {
    if (data.empty()) {
      return;
    }
    if (ssl_ == nullptr) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. How much was sent is not checked.
      [[maybe_unused]] ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    } else {
      SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

}  // namespace

RecordingServer::RecordingServer(std::string reply, const std::optional<TlsIdentity>& tls,
                                 ReplyTiming timing)
    : reply_(std::move(reply)), timing_(std::move(timing)) {
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    // The chain file is read as the server certificate followed by any chain certificates. A
    // failure throws before the thread exists.
    if (tls_->ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->chainFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("recording server: cannot load the TLS identity");
    }
  }
  listen_ = listenOnLoopback(port_, "recording server");
  // Started last, once listen_ and port_ are set, because serve uses them at once.
  thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
  // serve and serveOne each check stop_ at least every 10 ms outside a TLS handshake, so join
  // returns soon even mid-connection.
  stop_ = true;
  thread_.join();
  ::close(listen_);
}

std::string RecordingServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void RecordingServer::serve() {
  // A TLS write to a peer that went away fails with EPIPE instead of ending the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Connections are served one after another. A second client waits in the listen backlog until
  // the first ends.
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) {
      continue;
    }
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Counts every accepted connection, including ones whose handshake fails.
    ++connections_;
    serveOne(fd);
    ::close(fd);
  }
}

void RecordingServer::serveOne(int fd) {
  using Clock = std::chrono::steady_clock;
  Link link(fd, tls_ ? tls_->ctx : nullptr);
  if (link.failed()) {
    return;
  }
  std::string mine;
  std::optional<Clock::time_point> answerAt;
  bool answered = false;
  // A connection lasts at most 5 s, or 500 ms after the reply is sent, or until the client closes
  // or errs.
  Clock::time_point quietUntil = Clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (!stop_ && Clock::now() < quietUntil) {
    // The reply is sent once, at most about 10 ms late, since readable waits up to 10 ms per pass.
    if (!answered && answerAt && Clock::now() >= *answerAt) {
      answered = true;
      link.send(reply_);
      // What arrives in the next moments is recorded too, then the connection ends.
      quietUntil = Clock::now() + std::chrono::milliseconds(500);
    }
    if (!link.readable(10)) {
      continue;
    }
    ssize_t n = link.receive(buf, sizeof buf);
    if (n <= 0) {
      return;
    }
    // `mine` holds only this connection's bytes, so a trigger split over two reads is still found,
    // and earlier connections cannot trigger it.
    mine.append(buf, static_cast<size_t>(n));
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.append(buf, static_cast<size_t>(n));
    }
    // An empty trigger is found at once, so the first read arms the reply. With a delay of 100 ms,
    // the reply goes out about 100 ms after the trigger arrives.
    if (!answerAt && mine.find(timing_.after) != std::string::npos) {
      answerAt = Clock::now() + timing_.delay;
    }
  }
}

}  // namespace lvg::testing
