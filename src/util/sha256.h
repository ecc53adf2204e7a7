// SHA-256 from the platform's implementation (platform/sha256.h), loaded when the first digest
// is made where it comes from a library: commands that never verify a download do not map it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lvg::util {

class Sha256 {
 public:
  // Loads the implementation (once per process) and starts a digest.
  static Result<Sha256> start();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // False when the library reports a failure.
  bool update(const char* data, size_t len);
  // The digest as 64 lower-case hexadecimal characters; empty on failure. Ends the digest.
  std::string finishHex();

 private:
  struct Impl;
  explicit Sha256(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Equality of two texts in time that depends only on their length (the platform's comparison
// where there is one, else a loop that never stops early).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace lvg::util
