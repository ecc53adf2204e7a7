// The configuration file: the gateway origin and the user key, owner-only, never through a
// symbolic link, replaced atomically.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lvg::config {

struct Config {
  std::string URL;
  std::string Key;
};

// The file is UTF-8 text, so a key holding bytes that are not valid UTF-8 cannot be stored as it
// is: it would come back with U+FFFD in their place, a different key from the one verified.
// Setup refuses such a key before it sends it anywhere; SaveConfig refuses it too.
util::Status validateKeyEncoding(std::string_view key);

// <user configuration directory>/lumivora-gateway/client.json
util::Result<std::string> DefaultConfigPath();

util::Result<Config> LoadConfig(const std::string& path);

util::Status SaveConfig(const std::string& path, const Config& cfg);

namespace testhooks {
// Tests only: called by LoadConfig after its checks of the path and before it opens the file,
// so that a test can swap the file in between.
inline void (*afterLoadPathChecks)(const std::string& path) = nullptr;
}  // namespace testhooks

}  // namespace lvg::config
