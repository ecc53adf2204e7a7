/*
 * Builds the gateway client from the configuration, returning the first failing step's error
 * unchanged.
 */
#include "cli/run.h"
#include "config/config.h"
#include "gateway/client.h"

namespace lvg::cli {

Result<gateway::Client> Cli::loadClient() {
  Result<std::string> path = configPath();
  if (!path) {
    return path.error();
  }
  Result<config::Config> cfg = config::LoadConfig(*path);
  if (!cfg) {
    return cfg.error();
  }
  // The key is masked on both streams before any request can echo it.
  protectSecret(cfg->Key);
  return gateway::New(cfg->URL, cfg->Key, transport_.get());
}

}  // namespace lvg::cli
