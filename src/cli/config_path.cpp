/*
 * Picks the configuration path: the set file when there is one, else the default lookup's result.
 */
#include "cli/run.h"
#include "config/config.h"

namespace lvg::cli {

Result<std::string> Cli::configPath() {
  if (!configFile_.empty()) {
    return configFile_;
  }
  return config::DefaultConfigPath();
}

}  // namespace lvg::cli
