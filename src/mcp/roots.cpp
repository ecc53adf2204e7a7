#include "mcp/roots.h"

#include <cerrno>

#include "platform/files.h"
#include "util/fs.h"

namespace lvg::mcp {
namespace {

// Deeper than any real tree: the walk up ends here even if the tree is being moved around.
constexpr int kMaxDepth = 4096;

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

std::optional<std::string> fileUriPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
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
  uri.remove_prefix(kScheme.size());
  size_t slash = 0;
  if (uri.starts_with("//")) {
    // file://host/path: the host must be empty or this machine.
    uri.remove_prefix(2);
    slash = uri.find('/');
    if (slash == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") {
      return std::nullopt;
    }
  } else if (!uri.starts_with("/")) {
    return std::nullopt;  // file:/path (RFC 8089's short form) is the only other one
  }
  std::string_view encoded = uri.substr(slash);
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) {
      return std::nullopt;
    }
    int hi = hexDigit(encoded[i + 1]);
    int lo = hexDigit(encoded[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
      return std::nullopt;
    }
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return path;
}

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
    if (auto path = fileUriPath(uri)) {
      dirs.push_back(*path);
    }
  }
  return fromDirectories(dirs);
}

std::string AllowedRoots::absolute(const std::string& path) const {
  const platform::PathStyle style = platform::nativePathStyle();
  if (platform::rootLength(path, style) > 0 || roots_.empty()) {
    return path;
  }
  const std::string& base = roots_.front().path;
  return base + (!base.empty() && platform::isSeparator(base.back(), style) ? "" : "/") + path;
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
  if (!contains(dir)) {
    outside = true;
    return util::plainError("路径 " + path + " 不在 MCP 主机允许的目录内（允许的目录：" +
                            describe() + "）");
  }
  return Place{std::move(dir), tail.name};
}

}  // namespace lvg::mcp
