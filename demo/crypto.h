// Random tokens, digests and the constant-time comparison used by the demo gateway (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace lvg::demo {

// n random bytes from the system's generator, as 2n lower-case hexadecimal digits. Aborts the
// process when the generator fails: nothing the gateway does is safe without it.
std::string randomHex(size_t n);

// The raw 32-byte SHA-256 digest, and the same as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// HMAC-SHA256 of msg under key, as 64 lower-case hexadecimal digits.
std::string hmacSha256Hex(std::string_view key, std::string_view msg);

// Compares two texts in time that depends only on their lengths.
bool equalConstantTime(std::string_view a, std::string_view b);

std::string toHex(std::string_view bytes);

}  // namespace lvg::demo
