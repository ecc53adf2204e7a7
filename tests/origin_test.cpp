// The key stays with the configured origin: a forward proxy in the environment never sees a
// loopback request, whatever the spelling of the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"
#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;

TEST(Origin, LoopbackNeverGoesThroughAProxyWhateverItsSpelling) {
  // A forward proxy that records every byte it is sent and turns every request away.
  RecordingServer proxy(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  TestGateway gw;
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"S1"})"));
  TempDir dir;
  std::string upload = dir.write("photo.png", std::string(1000, 'p'));
  const std::string port = std::to_string(gw.port());

  // Three case spellings of localhost and the numeric loopback address; each must reach the
  // gateway directly.
  for (std::string host : {"LOCALHOST", "LocalHost", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // Each spelling overwrites the same c.json, so every run reads the host of the current
    // iteration.
    std::string config =
        dir.write("c.json", R"({"url":"http://)" + host + ":" + port + R"(","key":")" +
                                std::string(TestGateway::kKey) + R"("})");
    for (std::vector<std::string> command :
         {std::vector<std::string>{"me"}, std::vector<std::string>{"upload", upload}}) {
      size_t before = gw.requestCount();
      // The proxy variables go through /usr/bin/env, so only the child sees them and this process
      // keeps its own environment. Every proxy variable names the recording proxy, and NO_PROXY
      // and no_proxy are empty, so no exemption list can keep loopback away from the proxy; only
      // the binary's own handling of the host can.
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
      // Each command makes exactly one request to the gateway: GET /v1/me for me, POST /v1/uploads
      // for upload.
      EXPECT_EQ(gw.requestCount(), before + 1);
    }
  }
  EXPECT_EQ(proxy.connections(), 0u);
  // The recorded bytes must not contain the key, in case the proxy was reached without a counted
  // connection.
  EXPECT_EQ(proxy.received().find(TestGateway::kKey), std::string::npos);
}

// Sets environment variables of this process for the lifetime of the object; earlier values
// come back afterwards.
class ScopedEnv {
 public:
  // The value in place before setenv is saved, with nullopt for an unset variable, so the
  // destructor can tell an unset variable from an empty one.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // An unset variable is removed again rather than being set to an empty string.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Copying is deleted so that no two objects restore the same saved values.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The same for TLS: an https loopback gateway is reached directly, so no proxy ever learns of
// the request, not even as a CONNECT naming the host.
TEST(Origin, HttpsLoopbackNeverGoesThroughAProxy) {
  RecordingServer proxy(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  TestGateway gw(TestGateway::Scheme::kHttps);
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"S1"})"));
  TempDir dir;
  std::string upload = dir.write("photo.png", std::string(1000, 'p'));
  std::vector<std::pair<std::string, std::string>> vars;
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    vars.emplace_back(name, proxy.url());
  }
  vars.emplace_back("no_proxy", "");
  vars.emplace_back("NO_PROXY", "");
  // Here the variables are set on this process itself for the whole test, and they are restored
  // when env goes out of scope at the end.
  ScopedEnv env(std::move(vars));
  const std::string port = std::to_string(gw.port());

  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    std::string config =
        dir.write("c.json", R"({"url":"https://)" + host + ":" + port + R"(","key":")" +
                                std::string(TestGateway::kKey) + R"("})");
    for (std::vector<std::string> command :
         {std::vector<std::string>{"me"}, std::vector<std::string>{"upload", upload}}) {
      size_t before = gw.requestCount();
      // command is a fresh copy of its initializer on each pass, so the prepended --config pair
      // never builds up.
      command.insert(command.begin(), {"--config", config});
      RunResult r = runLvg(command, "", gw.transport());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(gw.requestCount(), before + 1);
    }
  }
  EXPECT_EQ(proxy.connections(), 0u);
  // Empty means the proxy got no bytes at all, not even a CONNECT naming the loopback host.
  EXPECT_EQ(proxy.received(), "");
}

}  // namespace
}  // namespace lvg::testing
