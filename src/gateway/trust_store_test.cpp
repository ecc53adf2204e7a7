// Which refused handshakes are told how to add a CA, as OpenSSL and Schannel report them, and
// the hint for each kind of store. The handshakes themselves are in tests/trust_store_test.cpp.
#include "gateway/trust_store.h"

#include <gtest/gtest.h>

#include <string>

namespace lvg::gateway {
namespace {

// Only CURLE_PEER_FAILED_VERIFICATION can count, so the CURLE_SSL_CONNECT_ERROR cases expect false
// even with an issuer code or an issuer name in the text. The Schannel cases pass 0 as the verify
// result, leaving the text alone to decide.
TEST(TrustStore, IssuerNotFoundFromEitherTlsLibrary) {
  // `what` only labels a case in the failure output.
  struct Case {
    const char* what;
    CURLcode rc;
    long verifyResult;
    const char* detail;
    bool expected;
  } cases[] = {
      {"OpenSSL: no local issuer", CURLE_PEER_FAILED_VERIFICATION, 20,
       "SSL certificate problem: unable to get local issuer certificate", true},
      {"OpenSSL: no issuer", CURLE_PEER_FAILED_VERIFICATION, 2, "", true},
      {"OpenSSL: self-signed", CURLE_PEER_FAILED_VERIFICATION, 18, "", true},
      {"OpenSSL: self-signed in the chain", CURLE_PEER_FAILED_VERIFICATION, 19, "", true},
      {"OpenSSL: expired", CURLE_PEER_FAILED_VERIFICATION, 10,
       "SSL certificate problem: certificate has expired", false},
      {"OpenSSL: another failure with an issuer code", CURLE_SSL_CONNECT_ERROR, 20, "", false},
      {"Schannel, system store: untrusted root", CURLE_PEER_FAILED_VERIFICATION, 0,
       "schannel: SEC_E_UNTRUSTED_ROOT (0x80090325) - The certificate chain was issued by an "
       "authority that is not trusted.",
       true},
      {"Schannel, CA file: untrusted root", CURLE_PEER_FAILED_VERIFICATION, 0,
       "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_UNTRUSTED_ROOT", true},
      {"Schannel, CA file: partial chain", CURLE_PEER_FAILED_VERIFICATION, 0,
       "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_PARTIAL_CHAIN", true},
      {"Schannel: expired", CURLE_PEER_FAILED_VERIFICATION, 0,
       "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_NOT_TIME_VALID", false},
      {"Schannel: wrong name", CURLE_PEER_FAILED_VERIFICATION, 0,
       "schannel: SNI or certificate check failed: SEC_E_WRONG_PRINCIPAL (0x80090322)", false},
      {"Schannel: untrusted root, not a verification failure", CURLE_SSL_CONNECT_ERROR, 0,
       "schannel: SEC_E_UNTRUSTED_ROOT (0x80090325)", false},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case it came from, since one loop runs every case.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(issuerNotFound(c.rc, c.verifyResult, c.detail), c.expected);
  }
}

// Both hints keep one shape (what is missing; how to add a CA; or name a file of CAs), and each
// names its own system's way only.
TEST(TrustStore, HintNamesTheWayOfItsStore) {
  // Copied into strings so both can be looped over and searched with the string functions below.
  const std::string files(noIssuerHint(platform::TrustStoreKind::kFiles));
  const std::string windows(noIssuerHint(platform::TrustStoreKind::kSystemStore));
  const std::string opening = "（信任库中没有签发该证书的 CA；私有 CA ";
  const std::string closing = "，或用 SSL_CERT_FILE 指定含该 CA 的证书文件）";
  for (const std::string& hint : {files, windows}) {
    SCOPED_TRACE(hint);
    // rfind from position 0 looks only at the start, so this is a prefix check.
    EXPECT_EQ(hint.rfind(opening, 0), 0u);
    // Checked before substr, which would throw for a start past the end; ASSERT ends the test
    // there instead.
    ASSERT_GE(hint.size(), closing.size());
    EXPECT_EQ(hint.substr(hint.size() - closing.size()), closing);
  }
  EXPECT_NE(files.find("update-ca-certificates"), std::string::npos);
  EXPECT_EQ(files.find("certutil"), std::string::npos);
  // The surrounding spaces make the command match as one whole run of the text.
  EXPECT_NE(windows.find(" certutil -addstore Root <证书文件> "), std::string::npos);
  EXPECT_NE(windows.find(" Import-Certificate -FilePath <证书文件> -CertStoreLocation "
                         "Cert:\\CurrentUser\\Root "),
            std::string::npos);
  // The Windows hint must name neither the Linux tool nor a /usr/ path.
  EXPECT_EQ(windows.find("update-ca-certificates"), std::string::npos);
  EXPECT_EQ(windows.find("/usr/"), std::string::npos);
}

}  // namespace
}  // namespace lvg::gateway
