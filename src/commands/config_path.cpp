/*
 * Picks the configuration path: the --config file when set, else the default lookup's result.
 */
#include "commands/cli.h"
#include "config/config.h"

namespace lvg::commands {

Result<std::string> Cli::configPath() {
  if (!configFile_.empty()) {
    return configFile_;
  }
  return config::DefaultConfigPath();
}

}  // namespace lvg::commands
