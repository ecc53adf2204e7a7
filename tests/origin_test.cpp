// The key stays with the configured origin: a forward proxy in the environment never sees a
// loopback request, whatever the spelling of the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"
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
