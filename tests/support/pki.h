// A small certificate authority for TLS tests: roots, intermediates and server certificates
// with the names and validity a test asks for, written as PEM files.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace lvg::testing {

class Certificate {
 public:
  // A self-signed root CA.
  static Certificate root(const std::string& name);
  // A CA signed by `issuer`.
  static Certificate intermediate(const std::string& name, const Certificate& issuer);
  // A server certificate for `names` ("DNS:localhost", "IP:127.0.0.1"), signed by `issuer`,
  // valid from `notBefore` to `notAfter` seconds from now.
  static Certificate server(const std::vector<std::string>& names, const Certificate& issuer,
                            long notBefore = -3600, long notAfter = 86400);

  std::string pem() const;
  std::string keyPem() const;
  // The name OpenSSL looks the certificate up by in a hashed directory ("4042bcee.0").
  std::string hashedName() const;

  ~Certificate();
  Certificate(Certificate&&) noexcept;
  Certificate& operator=(Certificate&&) noexcept;

  struct Impl;

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lvg::testing
