/*
 * Builds throwaway X.509 certificates for TLS tests with OpenSSL. Each Certificate owns a fresh
 * P-256 key and a certificate signed either by that key or by an issuer's key. All three factory
 * methods go through make, which fills version, serial, validity, subject and extensions and then
 * signs. addExtension turns config-style strings into extensions with the signer as context. toPem
 * serialises through a memory BIO for both the certificate and the key, and every OpenSSL failure
 * is thrown as std::runtime_error.
 */
#include "support/pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace lvg::testing {
namespace {

// These deleters let unique_ptr release OpenSSL objects with their own free functions when an Impl
// or a BIO goes out of scope.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The context names both signer and subject, so "hash" and "keyid:always" are computed from the
// right certificates. The extension is freed on success too, because X509_add_ext stores its own
// copy.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
    X509_EXTENSION_free(ext);
    throw std::runtime_error("pki: extension " + value);
  }
  X509_EXTENSION_free(ext);
}

// `write` must return 1 on success, as the PEM_write_bio functions do. The memory BIO's buffer is
// copied into the string before the BIO is freed at scope end.
std::string toPem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    throw std::runtime_error("pki: PEM");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// For a root, this key both matches the certificate and signs it; otherwise it only matches it.
struct Certificate::Impl {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
  std::unique_ptr<X509, X509Deleter> cert;
};

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;

namespace {

// Serials start at 1001 and grow by one per certificate made in this process, so no two
// certificates share a serial.
long nextSerial() {
  static long serial = 1000;
  return ++serial;
}

// A certificate for `subject` with a new key, signed by `issuer` (itself when null).
std::unique_ptr<Certificate::Impl> make(const std::string& subject, const Certificate::Impl* issuer,
                                        bool ca, const std::vector<std::string>& names,
                                        long notBefore, long notAfter) {
  auto impl = std::make_unique<Certificate::Impl>();
  // A new key for every call, so no two certificates share a key.
  impl->key.reset(EVP_EC_gen("P-256"));
  impl->cert.reset(X509_new());
  X509* c = impl->cert.get();
  if (!impl->key || c == nullptr) {
    throw std::runtime_error("pki: key");
  }
  // Version value 2 means X.509 v3, which the extensions below require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), nextSerial());
  // Offsets are seconds from now. The defaults -3600 and 86400 give validity from an hour ago to a
  // day ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c), notAfter);
  X509_set_pubkey(c, impl->key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and signs itself, which makes it
  // self-signed.
  X509* signer = issuer != nullptr ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    std::string alt;
    for (const std::string& n : names) {
      alt += (alt.empty() ? "" : ",") + n;
    }
    addExtension(c, signer, NID_subject_alt_name, alt);
  }
  EVP_PKEY* signKey = issuer != nullptr ? issuer->key.get() : impl->key.get();
  if (X509_sign(c, signKey, EVP_sha256()) == 0) {
    throw std::runtime_error("pki: sign");
  }
  return impl;
}

}  // namespace

Certificate Certificate::root(const std::string& name) {
  return Certificate(make(name, nullptr, true, {}, -3600, 86400));
}

Certificate Certificate::intermediate(const std::string& name, const Certificate& issuer) {
  return Certificate(make(name, issuer.impl_.get(), true, {}, -3600, 86400));
}

Certificate Certificate::server(const std::vector<std::string>& names, const Certificate& issuer,
                                long notBefore, long notAfter) {
  return Certificate(
      make("lvg test server", issuer.impl_.get(), false, names, notBefore, notAfter));
}

std::string Certificate::pem() const {
  return toPem([this](BIO* b) { return PEM_write_bio_X509(b, impl_->cert.get()); });
}

std::string Certificate::keyPem() const {
  return toPem([this](BIO* b) {
    return PEM_write_bio_PrivateKey(b, impl_->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The subject-name hash, printed as eight hex digits followed by ".0", fits the 16-byte buffer
// with its terminator.
std::string Certificate::hashedName() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx.0", X509_subject_name_hash(impl_->cert.get()));
  return buf;
}

}  // namespace lvg::testing
