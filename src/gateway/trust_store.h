// Where TLS peers are checked: the system's trust store, read the cheapest way it allows, with
// the two variables by which OpenSSL lets a user name another one. On Windows the system's
// certificate store, read by Schannel; SSL_CERT_FILE names a CA file that replaces it there, and
// SSL_CERT_DIR is not read (Schannel reads no directory).
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lvg::gateway {

struct TrustStore {
  // SSL_CERT_FILE and SSL_CERT_DIR, the variables of OpenSSL's default paths that most TLS
  // clients honour: each replaces libcurl's built-in bundle or directory when set and not
  // empty. Empty otherwise, and `dir` always on Windows.
  std::string file;
  std::string dir;
  // The directory (SSL_CERT_DIR, or libcurl's built-in one) when it is a hashed one: certificates
  // reachable by the hash of their subject, as c_rehash and update-ca-certificates make them.
  // Empty when there is none, libcurl cannot tell (before 7.84) or it holds no hashed names.
  //
  // Verifying through such a directory alone reads the one root a chain needs at handshake
  // time; the bundle file would have every root of the store parsed first, for every process.
  // A root that is only in the bundle (appended without a rehash) is found by a second
  // handshake against the whole store.
  std::string hashedDir;
};

// Worked out once per process from the handle `h` and the environment.
const TrustStore& trustStore(CURL* h);

// True when `name` is a hashed certificate name: eight lower-case hexadecimal digits, a dot
// and a decimal sequence number ("4042bcee.0").
bool isHashedCertificateName(const std::string& name);

// True when a handshake refused the peer because no certificate of the trust store issued its
// chain (as opposed to a wrong name, an expired certificate and the like): another store might
// hold the issuer. `verifyResult` is CURLINFO_SSL_VERIFYRESULT (OpenSSL's verdict); `detail` is
// libcurl's text of the failure, which is all Schannel (Windows) tells: it leaves the verify
// result at 0.
bool issuerNotFound(CURLcode rc, long verifyResult, std::string_view detail);

// What a failure for which issuerNotFound holds adds to its message: how to add a private CA to
// the store of that kind, or name a file of CAs instead.
std::string_view noIssuerHint(platform::TrustStoreKind kind);

}  // namespace lvg::gateway
