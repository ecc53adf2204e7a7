// Where TLS peers are checked: the system's trust store, read the cheapest way it allows.
#pragma once

#include <curl/curl.h>

#include <string>

namespace lvg::gateway {

// libcurl's built-in CA directory when it is a hashed one (certificates reachable by the hash
// of their subject, as c_rehash and update-ca-certificates make them); empty when libcurl has
// none, cannot tell (before 7.84), or the directory holds no hashed names. Worked out once per
// process from the handle `h`.
//
// Verifying through such a directory reads the one root a chain needs at handshake time;
// the bundle file would have every root of the store parsed first, for every process.
const std::string& hashedTrustDirectory(CURL* h);

// True when `name` is a hashed certificate name: eight lower-case hexadecimal digits, a dot
// and a decimal sequence number ("4042bcee.0").
bool isHashedCertificateName(const std::string& name);

}  // namespace lvg::gateway
