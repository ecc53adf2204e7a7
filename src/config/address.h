// The rules for the gateway address and the user key.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lvg::config {

// Host names allowed over plain http (compared as text, never resolved).
extern const std::array<std::string_view, 3> loopbackHosts;

// Whether a host part as stored in an origin ("LocalHost:8080", "[::1]:80", "127.0.0.1") names
// one of the loopback hosts, letter case aside. The one test for plain http and for proxies.
bool isLoopbackHost(std::string_view hostPart);

// The example address shown when an address cannot be parsed and in the setup prompt.
inline constexpr std::string_view kExampleGatewayURL = "https://gateway.example.com";

constexpr size_t kMinKeyChars = 32;

// Reduces an address to its origin (scheme://host[:port]) or refuses it.
util::Result<std::string> normalizeGatewayURL(std::string_view address);

// At least 32 characters, all printable.
util::Status validateKey(std::string_view key);

}  // namespace lvg::config
