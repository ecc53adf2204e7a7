// A fixture for command tests: a scratch directory, a loopback gateway and a configuration that
// points at it, with runners for "configured" and "no configuration" invocations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runner.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {

struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // after the usage prefix
};

class CommandFixture : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const util::Cancel* cancel = nullptr) {
    args.insert(args.begin(), {"--config", config_});
    return runLvg(args, "", gw_.transport(), cancel);
  }
  // A configuration path that does not exist: local checks must fail before it is read.
  RunResult runWithoutConfig(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", dir_.file("missing.json")});
    return runLvg(args, "", gw_.transport());
  }
  // Each case is a usage error (status 2, nothing on stdout) found before the configuration is
  // read, and the gateway hears nothing.
  void expectUsageErrors(const std::vector<UsageCase>& cases) {
    for (const UsageCase& c : cases) {
      SCOPED_TRACE(c.message);
      RunResult r = runWithoutConfig(c.args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "lvg 参数错误: " + c.message + "\n");
    }
    EXPECT_EQ(gw_.requestCount(), 0u);
  }

  TempDir dir_;
  TestGateway gw_;
  std::string config_ = gw_.writeConfig(dir_.path());
};

}  // namespace lvg::testing
