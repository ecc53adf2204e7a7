// Texts and path helpers shared by everything that touches the file system.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace lvg::util {

// The system's reason for errno `err`, lower-case first letter ("no such file or directory").
std::string sysReason(int err);

// "op path: reason", the form of a failed file operation.
std::string opError(std::string_view op, std::string_view path, int err);

// Lexical clean-up: repeated separators and "." elements removed, ".." resolved against the
// element before it (never above the root), no trailing separator; "." for an empty result.
// Nothing is looked up. In the Windows style the root (a drive, a share, "\\?\") is kept as it
// is, separators become "\", and a "\\?\" path, which the system takes literally, is returned
// unchanged.
std::string cleanPath(std::string_view path,
                      platform::PathStyle style = platform::nativePathStyle());

// A path cut before its last element, as the kernel resolves it (nothing is cleaned lexically,
// so ".." keeps its meaning behind symbolic links). Trailing separators and "." elements are
// dropped first: "a/b/./" gives "a" and "b". `parent` is "." for a bare name and "/" for a name
// at the root (on Windows the root itself: "C:\", "C:", "\\server\share\"); `name` may be ".."
// or, for "/" and ".", empty or ".".
struct PathTail {
  std::string parent;
  std::string name;
};
PathTail splitLast(std::string_view path, platform::PathStyle style = platform::nativePathStyle());

// The position of the last separator of `path`, or npos.
size_t lastSeparator(std::string_view path,
                     platform::PathStyle style = platform::nativePathStyle());

}  // namespace lvg::util
