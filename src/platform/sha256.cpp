#include "platform/sha256.h"

#include <utility>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#include <string.h>
#elif defined(_WIN32)
// <windows.h> must come before the headers that build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <mutex>
#else
#include <mutex>

#include "platform/dynamic_library.h"
#include "platform/platform.h"
#endif

namespace lvg::platform {

#if !defined(__APPLE__)
namespace {

// Equality without an early exit, where the system offers no comparison of its own.
bool equalEveryByte(const void* a, const void* b, size_t len) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < len; ++i) {
    diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  }
  return diff == 0;
}

}  // namespace
#endif

#if defined(__APPLE__)

// CommonCrypto: part of the system, linked like the C library, nothing to load.
bool Sha256::start(std::string& why) {
  reset();
  auto* ctx = new CC_SHA256_CTX;
  if (CC_SHA256_Init(ctx) != 1) {
    delete ctx;
    why.clear();
    return false;
  }
  ctx_ = ctx;
  return true;
}

bool Sha256::update(const void* data, size_t len) {
  return len == 0 ||
         CC_SHA256_Update(static_cast<CC_SHA256_CTX*>(ctx_), data, static_cast<CC_LONG>(len)) == 1;
}

bool Sha256::finish(unsigned char (&out)[kSize]) {
  return CC_SHA256_Final(out, static_cast<CC_SHA256_CTX*>(ctx_)) == 1;
}

void Sha256::reset() {
  delete static_cast<CC_SHA256_CTX*>(ctx_);
  ctx_ = nullptr;
}

bool constantTimeEqual(const void* a, const void* b, size_t len) {
  return ::timingsafe_bcmp(a, b, len) == 0;
}

#elif defined(_WIN32)

// BCrypt: part of the system (bcrypt.dll, which the static libcurl imports too), nothing to load
// at run time. The provider is opened once per process and kept, as a loaded library is.
namespace {

BCRYPT_ALG_HANDLE gAlgorithm = nullptr;
NTSTATUS gOpenStatus = 0;

BCRYPT_ALG_HANDLE algorithm() {
  static std::once_flag once;
  std::call_once(once, [] {
    gOpenStatus = ::BCryptOpenAlgorithmProvider(&gAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(gOpenStatus)) {
      gAlgorithm = nullptr;
    }
  });
  return gAlgorithm;
}

std::string failure(const char* call, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return std::string(call) + ": NTSTATUS " + code;
}

// BCryptHashData takes a ULONG length: larger inputs go in pieces of 1 GiB.
constexpr size_t kMaxPerCall = 0x40000000;

}  // namespace

bool Sha256::start(std::string& why) {
  reset();
  BCRYPT_ALG_HANDLE alg = algorithm();
  if (alg == nullptr) {
    why = failure("BCryptOpenAlgorithmProvider(SHA256)", gOpenStatus);
    return false;
  }
  // No buffer for the hash object: the system allocates and frees it with the handle.
  BCRYPT_HASH_HANDLE hash = nullptr;
  const NTSTATUS status = ::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    why = failure("BCryptCreateHash", status);
    return false;
  }
  ctx_ = hash;
  return true;
}

bool Sha256::update(const void* data, size_t len) {
  // BCryptHashData only reads its input, though its parameter is not const.
  auto* in = static_cast<unsigned char*>(const_cast<void*>(data));
  while (len > 0) {
    const size_t n = len < kMaxPerCall ? len : kMaxPerCall;
    if (!BCRYPT_SUCCESS(::BCryptHashData(ctx_, in, static_cast<ULONG>(n), 0))) {
      return false;
    }
    in += n;
    len -= n;
  }
  return true;
}

bool Sha256::finish(unsigned char (&out)[kSize]) {
  return BCRYPT_SUCCESS(::BCryptFinishHash(ctx_, out, static_cast<ULONG>(kSize), 0));
}

void Sha256::reset() {
  if (ctx_ != nullptr) {
    ::BCryptDestroyHash(ctx_);
    ctx_ = nullptr;
  }
}

// Windows offers no constant-time comparison of its own.
bool constantTimeEqual(const void* a, const void* b, size_t len) {
  return equalEveryByte(a, b, len);
}

#else

namespace {

// The libcrypto entry points a digest needs, with their C signatures. Each exists under this
// name in OpenSSL 1.1.1 and 3.x alike (EVP_MD_CTX_new and _free since 1.1.0).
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
  static DynamicLibrary lib(cryptoLibraryNames());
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

bool Sha256::start(std::string& why) {
  reset();
  const Crypto* c = crypto();
  if (c == nullptr) {
    why = gWhy;
    return false;
  }
  ctx_ = c->mdCtxNew();
  if (ctx_ == nullptr || c->digestInit(ctx_, c->sha256(), nullptr) != 1) {
    why.clear();
    return false;
  }
  return true;
}

bool Sha256::update(const void* data, size_t len) {
  return len == 0 || gCrypto.digestUpdate(ctx_, data, len) == 1;
}

bool Sha256::finish(unsigned char (&out)[kSize]) {
  unsigned int n = 0;
  return gCrypto.digestFinal(ctx_, out, &n) == 1 && n == kSize;
}

void Sha256::reset() {
  if (ctx_ != nullptr) {
    gCrypto.mdCtxFree(ctx_);
    ctx_ = nullptr;
  }
}

bool constantTimeEqual(const void* a, const void* b, size_t len) {
  if (const Crypto* c = crypto(); c != nullptr) {
    return c->memcmp(a, b, len) == 0;
  }
  return equalEveryByte(a, b, len);
}

#endif

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { reset(); }

}  // namespace lvg::platform
