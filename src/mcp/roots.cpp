/*
 * Converts file: URIs to local paths and back, in POSIX or Windows style. It also holds the
 * allowed root directories, each resolved to its real path and recorded by file identity. locate
 * opens the parent directory of a requested path and calls contains on that open handle. contains
 * walks upward through openParent, comparing identities with the roots, so the check applies to
 * the very directory returned in Place.
 */
#include "mcp/roots.h"

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "util/fs.h"

namespace lvg::mcp {
namespace {

// Deeper than any real tree: the walk up ends here even if the tree is being moved around.
constexpr int kMaxDepth = 4096;

// Returns -1 for any byte that is not hex, which the caller refuses.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::string> realPath(const std::string& path) {
  std::string real;
  if (!platform::resolvePath(path, real)) {
    return std::nullopt;
  }
  return real;
}

}  // namespace

std::optional<std::string> fileUriPath(std::string_view uri, platform::PathStyle style) {
  constexpr std::string_view kScheme = "file:";
  // The scheme is matched without regard to case, folding only A–Z, so "FILE:" is accepted.
  if (uri.size() < kScheme.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kScheme[i]) {
      return std::nullopt;
    }
  }
  const bool windows = style == platform::PathStyle::kWindows;
  uri.remove_prefix(kScheme.size());
  // This stays 0 for the short form "file:/a", so the whole remainder is the path.
  size_t slash = 0;
  std::string_view share;  // the host of a Windows share (file://server/share/a)
  if (uri.starts_with("//")) {
    // file://host/path: the host must be empty or this machine, or on Windows a share's server.
    uri.remove_prefix(2);
    slash = uri.find('/');
    if (slash == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") {
      if (!windows) {
        return std::nullopt;
      }
      share = host;
    }
  } else if (!uri.starts_with("/")) {
    return std::nullopt;  // file:/path (RFC 8089's short form) is the only other one
  }
  std::string_view encoded = uri.substr(slash);
  // Query and fragment are cut before decoding, so an encoded "?" (%3F) stays part of the path.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    // "%" needs two more bytes: "a%2" at the end is refused.
    if (i + 2 >= encoded.size()) {
      return std::nullopt;
    }
    int hi = hexDigit(encoded[i + 1]);
    int lo = hexDigit(encoded[i + 2]);
    // A NUL byte cannot appear in a path the system takes as a C string, so %00 is refused.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
      return std::nullopt;
    }
    // Decoded bytes are kept as they are: %E4%BD%9C becomes the three UTF-8 bytes of 作.
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!windows) {
    return path;
  }
  // Windows: "/C:/a" (or the older "/C|/a") is the drive's path C:\a; a share's is
  // \\server\share\a; the separators are the system's.
  if (!share.empty()) {
    path = "//" + std::string(share) + path;
  } else if (path.size() >= 3 && path[0] == '/' &&
             ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')) &&
             (path[2] == ':' || path[2] == '|') && (path.size() == 3 || path[3] == '/')) {
    path.erase(0, 1);
    path[1] = ':';
    if (path.size() == 2) {
      path += '/';  // the drive's root, not its working directory
    }
  }
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string fileUri(std::string_view path, platform::PathStyle style) {
  std::string out = "file://";
  std::string spelled(path);
  bool driveColon = false;  // C:/a: the drive's colon stays as it is
  if (style == platform::PathStyle::kWindows) {
    std::replace(spelled.begin(), spelled.end(), '\\', '/');
    // A long path's prefix is no part of the name: //?/C:/a is C:/a, //?/UNC/server/share is
    // //server/share.
    if (spelled.starts_with("//?/UNC/")) {
      // Removing "?/UNC/" from "//?/UNC/server/share" leaves "//server/share", which the next step
      // treats as a share.
      spelled.erase(2, 6);
    } else if (spelled.starts_with("//?/")) {
      spelled.erase(0, 4);
    }
    if (spelled.starts_with("//")) {
      spelled.erase(0, 2);  // a share: its server is the URI's host
    } else if (spelled.size() >= 2 && spelled[1] == ':' &&
               ((spelled[0] >= 'A' && spelled[0] <= 'Z') ||
                (spelled[0] >= 'a' && spelled[0] <= 'z'))) {
      out += '/';
      driveColon = true;
    }
  }
  for (size_t i = 0; i < spelled.size(); ++i) {
    const char c = spelled[i];
    // Only unreserved bytes, '/' and a drive's colon at index 1 stay literal. Every other byte is
    // encoded in uppercase hex, so ':' elsewhere becomes %3A and a POSIX backslash becomes %5C.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
                       (c == ':' && i == 1 && driveColon);
    if (plain) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

// Each directory is resolved and stat'd with links followed. Failures and non-directories are
// dropped without a word. The resolved path is kept, so describe shows the real path rather than
// the one given.
AllowedRoots AllowedRoots::fromDirectories(const std::vector<std::string>& dirs) {
  AllowedRoots r;
  for (const std::string& dir : dirs) {
    auto real = realPath(dir);
    platform::FileInfo info;
    if (!real ||
        platform::statAt(platform::DirRef::workingDirectory(), *real, platform::Follow::kYes,
                         info) != 0 ||
        info.kind != platform::FileKind::kDirectory) {
      continue;
    }
    r.roots_.push_back({*real, info});
  }
  return r;
}

AllowedRoots AllowedRoots::fromUris(const std::vector<std::string>& uris) {
  std::vector<std::string> dirs;
  for (const std::string& uri : uris) {
    // Non-file URIs are dropped here; nonexistent directories are dropped later, in
    // fromDirectories.
    if (auto path = fileUriPath(uri)) {
      dirs.push_back(*path);
    }
  }
  return fromDirectories(dirs);
}

std::string AllowedRoots::absolute(const std::string& path) const {
  const platform::PathStyle style = platform::nativePathStyle();
  // A path with a root part is absolute. With no roots, a relative path comes back unchanged.
  if (platform::rootLength(path, style) > 0 || roots_.empty()) {
    return path;
  }
  const std::string& base = roots_.front().path;
  const char* separator = style == platform::PathStyle::kWindows ? "\\" : "/";
  return base + (!base.empty() && platform::isSeparator(base.back(), style) ? "" : separator) +
         path;
}

std::string AllowedRoots::describe() const {
  if (roots_.empty()) {
    return "（无）";
  }
  std::string out;
  for (const Root& r : roots_) {
    out += (out.empty() ? "" : "、") + r.path;
  }
  return out;
}

// Each parent is opened from the current handle, not by name, so a rename during the walk cannot
// redirect it. `held` owns the handle that `current` refers to, keeping it open for the next
// openParent.
bool AllowedRoots::contains(platform::DirRef dir) const {
  platform::Dir held;  // the directory above `dir` being looked at, once the walk has begun
  platform::NativeHandle current = dir.get();
  platform::FileInfo here;
  if (platform::statOpen(current, here) != 0) {
    return false;
  }
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    for (const Root& r : roots_) {
      if (r.info.sameFile(here)) {
        return true;
      }
    }
    platform::Dir parent = platform::openParent(current);
    platform::FileInfo up;
    if (!parent || platform::statOpen(parent.get(), up) != 0) {
      return false;
    }
    // At the top of the tree the parent is the directory itself, so the walk stops there.
    if (up.sameFile(here)) {
      return false;  // the top of the tree
    }
    held = std::move(parent);
    current = held.get();
    here = up;
  }
  return false;
}

util::Result<AllowedRoots::Place> AllowedRoots::locate(const std::string& path, bool resolveLast,
                                                       bool& outside) const {
  outside = false;
  std::string full = path;
  // A file to read is resolved whole, so a final link that leads outside is judged by its target.
  if (resolveLast) {
    auto real = realPath(path);
    if (!real) {
      return util::plainError(util::opError("realpath", path, errno));
    }
    full = *real;
  }
  util::PathTail tail = util::splitLast(full);
  platform::Dir dir = platform::openDirectory(tail.parent);
  if (!dir) {
    return util::plainError(util::opError("open", tail.parent, errno));
  }
  // Only this failure sets `outside`; a path that cannot be opened or resolved returns the
  // system's error instead.
  if (!contains(dir)) {
    outside = true;
    return util::plainError("路径 " + path + " 不在 MCP 主机允许的目录内（允许的目录：" +
                            describe() + "）");
  }
  return Place{std::move(dir), tail.name};
}

}  // namespace lvg::mcp
