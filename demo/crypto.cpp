/*
 * Thin wrappers over OpenSSL for random bytes, SHA-256 digests and HMAC-SHA256 tags, most of them
 * rendered through toHex as lower-case hexadecimal, plus a length-checked constant-time
 * comparison.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace lvg::demo {

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Each byte becomes two digits, high nibble first: 0xA7 gives 'a' then '7', so n bytes always
  // give exactly 2n characters.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

std::string randomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  // RAND_bytes reports success only by returning 1; any other result aborts rather than returning
  // bytes that may be predictable.
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    std::fputs("lvg-demo-gateway: the random number generator failed\n", stderr);
    std::abort();
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string sha256Hex(std::string_view data) { return toHex(sha256(data)); }

std::string hmacSha256Hex(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the lengths can show in the timing.
  if (a.size() != b.size()) {
    return false;
  }
  // Two empty views are equal without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lvg::demo
