/*
 * Hands the configured key to protectSecret, then builds a gateway client for the configured URL
 * over the Cli's own transport_.
 */
#include "commands/cli.h"
#include "config/config.h"
#include "gateway/client.h"

namespace lvg::commands {

Result<gateway::Client> Cli::loadClient() {
  LVG_TRY_ASSIGN(std::string path, configPath());
  LVG_TRY_ASSIGN(config::Config cfg, config::LoadConfig(path));
  protectSecret(cfg.Key);
  return gateway::New(cfg.URL, cfg.Key, &transport_);
}

}  // namespace lvg::commands
