/*
 * Checks that loadClient reaches the configured gateway only through the transport the test passes
 * in, and that a missing configuration file is reported with its own message on exit status 1.
 */
#include <gtest/gtest.h>

#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::commands {
namespace {

using testing::Reply;
using testing::TestGateway;

TEST(LoadClientTest, ReachesTheConfiguredGatewayThroughTheTransportOverride) {
  TestGateway gw(TestGateway::Scheme::kHttps);
  gw.on("GET", "/v1/me", Reply::data(R"({"id":"u1"})"));
  testing::TempDir dir;
  std::string cfg = gw.writeConfig(dir.path());

  testing::RunResult r = testing::runLvg({"--config", cfg, "me"}, "", gw.transport());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"u1\"\n}\n");
  // The bearer token must be the test gateway's key, which writeConfig put into the configuration.
  EXPECT_EQ(gw.lastRequest().header("Authorization"), "Bearer " + std::string(TestGateway::kKey));

  // Without the override the system trust store applies, which does not know this gateway.
  r = testing::runLvg({"--config", cfg, "me"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("lvg: 网络请求失败: ", 0), 0u) << r.err;
  // The second run never reached the gateway, so the count stays at the first run's single
  // request.
  EXPECT_EQ(gw.requestCount(), 1u);
}

TEST(LoadClientTest, ConfigurationErrorsPassUnchanged) {
  testing::TempDir dir;
  std::string missing = dir.file("none.json");
  testing::RunResult r = testing::runLvg({"--config", missing, "me"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lvg: 无法访问配置文件 " + missing + "（不存在或不可读）\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace lvg::commands
