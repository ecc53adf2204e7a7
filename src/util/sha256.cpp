#include "util/sha256.h"

#include <mutex>

#include "util/dynamic_library.h"
#include "util/escape.h"

namespace lvg::util {
namespace {

// The few libcrypto entry points a digest needs, with their C signatures.
struct Crypto {
  void* (*mdCtxNew)() = nullptr;
  void (*mdCtxFree)(void*) = nullptr;
  const void* (*sha256)() = nullptr;
  int (*digestInit)(void*, const void*, void*) = nullptr;
  int (*digestUpdate)(void*, const void*, size_t) = nullptr;
  int (*digestFinal)(void*, unsigned char*, unsigned int*) = nullptr;
  int (*memcmp)(const void*, const void*, size_t) = nullptr;
};

Crypto gCrypto;
std::string gWhy;
bool gLoaded = false;

void load() {
  static DynamicLibrary lib("libcrypto.so.3");
  Crypto& c = gCrypto;
  gLoaded = lib.ok() && lib.bind("EVP_MD_CTX_new", c.mdCtxNew) &&
            lib.bind("EVP_MD_CTX_free", c.mdCtxFree) && lib.bind("EVP_sha256", c.sha256) &&
            lib.bind("EVP_DigestInit_ex", c.digestInit) &&
            lib.bind("EVP_DigestUpdate", c.digestUpdate) &&
            lib.bind("EVP_DigestFinal_ex", c.digestFinal) && lib.bind("CRYPTO_memcmp", c.memcmp);
  gWhy = lib.why();
}

const Crypto* crypto() {
  static std::once_flag once;
  std::call_once(once, load);
  return gLoaded ? &gCrypto : nullptr;
}

}  // namespace

struct Sha256::Impl {
  void* ctx = nullptr;
  ~Impl() {
    if (ctx != nullptr) {
      gCrypto.mdCtxFree(ctx);
    }
  }
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  const Crypto* c = crypto();
  if (c == nullptr) {
    return plainError("SHA256 初始化失败: " + gWhy);
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx = c->mdCtxNew();
  if (impl->ctx == nullptr || c->digestInit(impl->ctx, c->sha256(), nullptr) != 1) {
    return plainError("SHA256 初始化失败");
  }
  return Sha256(std::move(impl));
}

bool Sha256::update(const char* data, size_t len) {
  return len == 0 || gCrypto.digestUpdate(impl_->ctx, data, len) == 1;
}

std::string Sha256::finishHex() {
  unsigned char md[64];
  unsigned int n = 0;
  if (gCrypto.digestFinal(impl_->ctx, md, &n) != 1) {
    return {};
  }
  return hexLower(md, n);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  if (const Crypto* c = crypto(); c != nullptr) {
    return c->memcmp(a.data(), b.data(), a.size()) == 0;
  }
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace lvg::util
