// How each system spells a path: pure text, the same code on every system, so that the Windows
// rules are tested wherever the tests run.
#include "platform/files.h"

namespace lvg::platform {

PathStyle nativePathStyle() {
#if defined(_WIN32)
  return PathStyle::kWindows;
#else
  return PathStyle::kPosix;
#endif
}

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

namespace {

// The end of the element that begins at `from`, with the separator after it when there is one.
size_t throughElement(std::string_view path, size_t from, PathStyle style) {
  size_t i = from;
  while (i < path.size() && !isSeparator(path[i], style)) {
    ++i;
  }
  return i < path.size() ? i + 1 : i;
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

size_t windowsRoot(std::string_view path) {
  auto sep = [](char c) { return isSeparator(c, PathStyle::kWindows); };
  if (path.size() >= 4 && sep(path[0]) && sep(path[1]) && (path[2] == '?' || path[2] == '.') &&
      sep(path[3])) {
    // "\\?\" and "\\.\": the system takes the rest as it is written. The root runs through the
    // drive ("\\?\C:\"), the share ("\\?\UNC\server\share\") or the device or volume.
    std::string_view rest = path.substr(4);
    if (rest.size() >= 2 && isDriveLetter(rest[0]) && rest[1] == ':') {
      return 4 + (rest.size() >= 3 && sep(rest[2]) ? 3 : 2);
    }
    if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
        (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') && sep(rest[3])) {
      size_t end = throughElement(path, 8, PathStyle::kWindows);
      return throughElement(path, end, PathStyle::kWindows);
    }
    return throughElement(path, 4, PathStyle::kWindows);
  }
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    // "\\server\share\": both elements belong to the root.
    size_t end = throughElement(path, 2, PathStyle::kWindows);
    return throughElement(path, end, PathStyle::kWindows);
  }
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    return path.size() >= 3 && sep(path[2]) ? 3 : 2;
  }
  return !path.empty() && sep(path[0]) ? 1 : 0;
}

}  // namespace

size_t rootLength(std::string_view path, PathStyle style) {
  if (style == PathStyle::kWindows) {
    return windowsRoot(path);
  }
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

}  // namespace lvg::platform
