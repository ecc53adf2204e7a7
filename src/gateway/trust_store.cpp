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
    if (platform::trustStoreKind() == platform::TrustStoreKind::kSystemStore) {
      // No directory and no hashed names: libcurl takes no CA directory there.
      return;
    }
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

bool issuerNotFound(CURLcode rc, long verifyResult, std::string_view detail) {
  // OpenSSL's X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN and X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: the
  // chain ends in a certificate that the store does not hold.
  constexpr long kIssuerMissing[] = {2, 18, 19, 20};
  // Schannel's names for the same: the system store's verdict in the handshake, then those of
  // the chain built against a CA file (no root of the file at its end; no way to one).
  constexpr std::string_view kSchannelIssuerMissing[] = {
      "SEC_E_UNTRUSTED_ROOT", "CERT_TRUST_IS_UNTRUSTED_ROOT", "CERT_TRUST_IS_PARTIAL_CHAIN"};
  if (rc != CURLE_PEER_FAILED_VERIFICATION) {
    return false;
  }
  for (long code : kIssuerMissing) {
    if (verifyResult == code) {
      return true;
    }
  }
  for (std::string_view name : kSchannelIssuerMissing) {
    if (detail.find(name) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string_view noIssuerHint(platform::TrustStoreKind kind) {
  switch (kind) {
    case platform::TrustStoreKind::kFiles:
      return "（信任库中没有签发该证书的 CA；私有 CA 可放入 "
             "/usr/local/share/ca-certificates/ 后运行 update-ca-certificates，或用 "
             "SSL_CERT_FILE 指定含该 CA 的证书文件）";
    case platform::TrustStoreKind::kSystemStore:
      return "（信任库中没有签发该证书的 CA；私有 CA 可用 certutil -addstore Root <证书文件> 或 "
             "PowerShell 的 Import-Certificate -FilePath <证书文件> -CertStoreLocation "
             "Cert:\\CurrentUser\\Root 加入 Windows 受信任的根证书，或用 SSL_CERT_FILE "
             "指定含该 CA 的证书文件）";
  }
  return {};
}

}  // namespace lvg::gateway
