// The key stays with the configured origin: a forward proxy in the environment never sees a
// loopback request, whatever the spelling of the host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;

// A forward proxy that records every byte it is sent and answers each connection with 502.
class RecordingProxy {
 public:
  RecordingProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("proxy: cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() const { return connections_; }
  std::string received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void serve() {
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
      char buf[4096];
      pollfd c{fd, POLLIN, 0};
      // Whatever arrives within a moment is recorded; then the client is turned away.
      while (::poll(&c, 1, 200) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] ssize_t sent = ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

TEST(Origin, LoopbackNeverGoesThroughAProxyWhateverItsSpelling) {
  RecordingProxy proxy;
  TestGateway gw;
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"S1"})"));
  TempDir dir;
  std::string upload = dir.write("photo.png", std::string(1000, 'p'));
  const std::string port = std::to_string(gw.port());

  for (std::string host : {"LOCALHOST", "LocalHost", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    std::string config =
        dir.write("c.json", R"({"url":"http://)" + host + ":" + port + R"(","key":")" +
                                std::string(TestGateway::kKey) + R"("})");
    for (std::vector<std::string> command :
         {std::vector<std::string>{"me"}, std::vector<std::string>{"upload", upload}}) {
      size_t before = gw.requestCount();
      std::vector<std::string> args = {"http_proxy=" + proxy.url(),
                                       "HTTP_PROXY=" + proxy.url(),
                                       "ALL_PROXY=" + proxy.url(),
                                       "all_proxy=" + proxy.url(),
                                       "NO_PROXY=",
                                       "no_proxy=",
                                       LVG_BINARY,
                                       "--config",
                                       config};
      args.insert(args.end(), command.begin(), command.end());
      auto child = Process::spawn("/usr/bin/env", args);
      ASSERT_TRUE(child);
      ProcessResult r = child->finish(20s);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(gw.requestCount(), before + 1);
    }
  }
  EXPECT_EQ(proxy.connections(), 0u);
  EXPECT_EQ(proxy.received().find(TestGateway::kKey), std::string::npos);
}

}  // namespace
}  // namespace lvg::testing
