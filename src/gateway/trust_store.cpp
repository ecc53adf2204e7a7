#include "gateway/trust_store.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "gateway/curl_api.h"
#include "platform/files.h"

namespace lvg::gateway {
namespace {

// CURLINFO_CAPATH (libcurl 7.84): spelled by value, so that the build does not need headers
// that new; an older library answers that it does not know it.
constexpr CURLINFO kInfoCaPath = static_cast<CURLINFO>(CURLINFO_STRING + 62);

bool holdsHashedNames(const char* dir) {
  return platform::anyName(dir,
                           [](const std::string& name) { return isHashedCertificateName(name); });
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

const TrustStore& trustStore(CURL* h) {
  static std::once_flag once;
  static TrustStore store;
  std::call_once(once, [h] {
    // NOLINTBEGIN(concurrency-mt-unsafe): read under std::call_once; nothing sets them
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // NOLINTEND(concurrency-mt-unsafe)
    store.file = file != nullptr ? file : "";
    store.dir = dir != nullptr ? dir : "";
    const char* lookIn = store.dir.empty() ? nullptr : store.dir.c_str();
    char* builtIn = nullptr;
    if (lookIn == nullptr && curl().easy_getinfo(h, kInfoCaPath, &builtIn) == CURLE_OK) {
      lookIn = builtIn;
    }
    if (lookIn != nullptr && *lookIn != '\0' && holdsHashedNames(lookIn)) {
      store.hashedDir = lookIn;
    }
  });
  return store;
}

bool issuerNotFound(CURLcode rc, long verifyResult) {
  // OpenSSL's X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN and X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: the
  // chain ends in a certificate that the store does not hold.
  constexpr long kIssuerMissing[] = {2, 18, 19, 20};
  if (rc != CURLE_PEER_FAILED_VERIFICATION) {
    return false;
  }
  for (long code : kIssuerMissing) {
    if (verifyResult == code) {
      return true;
    }
  }
  return false;
}

}  // namespace lvg::gateway
