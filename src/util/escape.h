// Escaping of texts placed into URLs.
#pragma once

#include <string>
#include <string_view>

namespace lvg::util {

// Escapes s as one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay; every
// other byte becomes %XX with upper-case hexadecimal digits.
std::string escapePathSegment(std::string_view s);

// Escapes every byte except ASCII letters, digits and the characters in `keep` as %XX
// (upper-case hexadecimal digits).
std::string percentEscape(std::string_view s, std::string_view keep);

// Lower-case hexadecimal of bytes.
std::string hexLower(const unsigned char* data, size_t len);

}  // namespace lvg::util
