// A loopback listener that records every byte each connection sends and answers every
// connection with one fixed reply once the request's headers are in (or other bytes, a moment
// later, as the test says), then keeps reading for a
// moment so that whatever the client sends afterwards is recorded too, and closes it. An empty
// reply makes a server that drops every connection after reading its request. Plain TCP, or TLS
// with a certificate the test made (support/pki.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace lvg::testing {

// A listening TCP socket on an ephemeral loopback port; its port is stored in `port`. Throws
// std::runtime_error naming `who` when the socket cannot be made.
int listenOnLoopback(int& port, const char* who);

// The certificate chain (PEM, the leaf first) and key a TLS server presents, as files.
struct TlsIdentity {
  std::string chainFile;
  std::string keyFile;
};

// When the reply goes out: `delay` after the connection has sent `after` (by default the end of
// the request's headers).
struct ReplyTiming {
  std::string after = "\r\n\r\n";
  std::chrono::milliseconds delay{0};
};

class RecordingServer {
 public:
  // Throws std::runtime_error when the socket cannot be made or the identity not loaded.
  explicit RecordingServer(std::string reply, const std::optional<TlsIdentity>& tls = std::nullopt,
                           ReplyTiming timing = {});
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  int port() const { return port_; }
  size_t connections() const { return connections_; }
  // Everything received so far, all connections in order (what TLS carried, decrypted).
  std::string received() const;

 private:
  struct Tls;
  void serve();
  void serveOne(int fd);

  std::string reply_;
  std::unique_ptr<Tls> tls_;
  ReplyTiming timing_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

}  // namespace lvg::testing
