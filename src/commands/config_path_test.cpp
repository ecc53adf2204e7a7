/*
 * Checks that configPath returns a set file verbatim, even a relative one. After setConfigFile("")
 * it must mirror DefaultConfigPath exactly: the path on success, the error text on failure. The
 * test therefore holds in any environment.
 */
#include <gtest/gtest.h>

#include "commands/cli.h"
#include "config/config.h"
#include "util/cancel.h"
#include "util/io.h"

namespace lvg::commands {
namespace {

TEST(ConfigFilePath, ConfigOptionOrDefault) {
  util::Cancel ctx;
  util::StringReader in("");
  util::StringWriter out;
  util::StringWriter err;
  Cli c(ctx, in, out, err);

  c.setConfigFile("relative/x.json");
  auto given = c.configPath();
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given, "relative/x.json");

  c.setConfigFile("");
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
}  // namespace lvg::commands
