#include "gateway/trust_store.h"

#include <dirent.h>

#include <memory>
#include <mutex>

#include "gateway/curl_api.h"

namespace lvg::gateway {
namespace {

// CURLINFO_CAPATH (libcurl 7.84): spelled by value, so that the build does not need headers
// that new; an older library answers that it does not know it.
constexpr CURLINFO kInfoCaPath = static_cast<CURLINFO>(CURLINFO_STRING + 62);

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool holdsHashedNames(const char* dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir));
  if (!d) {
    return false;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of its own, read under std::call_once
  while (const dirent* e = ::readdir(d.get())) {
    if (isHashedCertificateName(e->d_name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool isHashedCertificateName(const std::string& name) {
  constexpr size_t kHashDigits = 8;
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i < kHashDigits ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                        : i > kHashDigits && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

const std::string& hashedTrustDirectory(CURL* h) {
  static std::once_flag once;
  static std::string dir;
  std::call_once(once, [h] {
    char* path = nullptr;
    if (curl().easy_getinfo(h, kInfoCaPath, &path) == CURLE_OK && path != nullptr &&
        *path != '\0' && holdsHashedNames(path)) {
      dir = path;
    }
  });
  return dir;
}

}  // namespace lvg::gateway
