// SHA-256 from the platform's own implementation: libcrypto opened at run time on Linux and the
// BSDs (commands that never verify a download start without mapping it), CommonCrypto on macOS,
// where the system refuses to let a program open its libcrypto, BCrypt on Windows.
#pragma once

#include <cstddef>
#include <string>

namespace lvg::platform {

class Sha256 {
 public:
  static constexpr size_t kSize = 32;

  Sha256() = default;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Starts a digest, loading the library once per process where it comes from one. False on
  // failure; `why` then holds the loader's reason (on Windows, the failing call and its
  // NTSTATUS), or stays empty.
  bool start(std::string& why);
  // False when the implementation reports a failure.
  bool update(const void* data, size_t len);
  // Writes the digest and ends it. False on failure.
  bool finish(unsigned char (&out)[kSize]);

 private:
  void reset();
  void* ctx_ = nullptr;
};

// Equality of two byte ranges of length `len` in time that depends only on `len` (libcrypto's
// or the C library's comparison where there is one, else a loop that never stops early: on
// Windows always the loop).
bool constantTimeEqual(const void* a, const void* b, size_t len);

}  // namespace lvg::platform
