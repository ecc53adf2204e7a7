#include "util/sha256.h"

#include <dlfcn.h>

#include <mutex>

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

template <class F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (slot == nullptr) {
    gWhy = std::string("libcrypto lacks ") + name;
    return false;
  }
  return true;
}

void load() {
  void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    gWhy = err != nullptr ? err : "libcrypto.so.3 cannot be loaded";
    return;
  }
  Crypto& c = gCrypto;
  gLoaded = bind(lib, "EVP_MD_CTX_new", c.mdCtxNew) && bind(lib, "EVP_MD_CTX_free", c.mdCtxFree) &&
            bind(lib, "EVP_sha256", c.sha256) && bind(lib, "EVP_DigestInit_ex", c.digestInit) &&
            bind(lib, "EVP_DigestUpdate", c.digestUpdate) &&
            bind(lib, "EVP_DigestFinal_ex", c.digestFinal) && bind(lib, "CRYPTO_memcmp", c.memcmp);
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
