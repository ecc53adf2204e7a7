// The configuration file: the gateway origin and the user key, owner-only, never through a
// symbolic link, replaced atomically.
#pragma once

#include <string>

#include "cli/errors.h"

namespace lvg::config {

struct Config {
  std::string URL;
  std::string Key;
};

// <user configuration directory>/lumivora-gateway/client.json
cli::Result<std::string> DefaultConfigPath();

cli::Result<Config> LoadConfig(const std::string& path);

cli::Status SaveConfig(const std::string& path, const Config& cfg);

namespace testhooks {
// Tests only: called by LoadConfig after its checks of the path and before it opens the file,
// so that a test can swap the file in between.
inline void (*afterLoadPathChecks)(const std::string& path) = nullptr;
}  // namespace testhooks

}  // namespace lvg::config
