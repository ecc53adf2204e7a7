/*
 * Wraps the platform SHA-256 digest behind a pointer to Impl: start() creates and initializes it
 * or returns an error with the platform's reason, update() feeds bytes, and finishHex() ends it as
 * lower-case hex.
 */
#include "util/sha256.h"

#include "platform/sha256.h"
#include "util/escape.h"

namespace lvg::util {

struct Sha256::Impl {
  platform::Sha256 digest;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  auto impl = std::make_unique<Impl>();
  std::string why;
  if (!impl->digest.start(why)) {
    return plainError(why.empty() ? "SHA256 初始化失败" : "SHA256 初始化失败: " + why);
  }
  return Sha256(std::move(impl));
}

bool Sha256::update(const char* data, size_t len) { return impl_->digest.update(data, len); }

std::string Sha256::finishHex() {
  unsigned char md[platform::Sha256::kSize];
  if (!impl_->digest.finish(md)) {
    return {};
  }
  return hexLower(md, sizeof md);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Different lengths return false at once; only equal-length contents reach the platform
  // comparison.
  return a.size() == b.size() && platform::constantTimeEqual(a.data(), b.data(), a.size());
}

}  // namespace lvg::util
