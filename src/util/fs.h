// Texts and path helpers shared by everything that touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace lvg::util {

// The system's reason for errno `err`, lower-case first letter ("no such file or directory").
std::string sysReason(int err);

// "op path: reason", the form of a failed file operation.
std::string opError(std::string_view op, std::string_view path, int err);

// Lexical clean-up: repeated separators and "." elements removed, ".." resolved against the
// element before it, no trailing separator; "." for an empty result. Nothing is looked up.
std::string cleanPath(std::string_view path);

}  // namespace lvg::util
