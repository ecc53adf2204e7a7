/*
 * Checks that configPath returns a set file verbatim, even a relative one. Once the field is
 * cleared it must mirror DefaultConfigPath exactly: the path on success, the error text on
 * failure. The test therefore holds whether or not the environment has a default location.
 */
#include <gtest/gtest.h>

#include "cli/run.h"
#include "config/config.h"
#include "util/cancel.h"
#include "util/io.h"

namespace lvg::cli {
namespace {

TEST(ConfigFilePath, ConfigOptionOrDefault) {
  util::Cancel ctx;
  util::StringReader in("");
  util::BufferedReader buffered(in, 4096);
  util::StringWriter out;
  util::StringWriter err;
  Cli c(ctx, in, buffered, out, err);

  c.configFile_ = "relative/x.json";
  auto given = c.configPath();
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given, "relative/x.json");

  c.configFile_.clear();
  auto fallback = c.configPath();
  auto def = config::DefaultConfigPath();
  ASSERT_EQ(fallback.ok(), def.ok());
  if (def.ok()) {
    EXPECT_EQ(*fallback, *def);
  } else {
    EXPECT_EQ(fallback.error().text(), def.error().text());
  }
}

}  // namespace
}  // namespace lvg::cli
