#include "mcp/roots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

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
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    return std::nullopt;
  }
  return std::string(real.get());
}

int openDir(int at, const char* path) {
  return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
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
    struct stat st {};
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    r.roots_.push_back({*real, st.st_dev, st.st_ino});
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
  if (path.starts_with("/") || roots_.empty()) {
    return path;
  }
  const std::string& base = roots_.front().path;
  return base + (base.ends_with("/") ? "" : "/") + path;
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

bool AllowedRoots::contains(int dirFd) const {
  util::Fd current(::dup(dirFd));
  for (int depth = 0; current && depth < kMaxDepth; ++depth) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) {
      return false;
    }
    for (const Root& r : roots_) {
      if (r.dev == st.st_dev && r.ino == st.st_ino) {
        return true;
      }
    }
    util::Fd parent(openDir(current.get(), ".."));
    struct stat up {};
    if (!parent || ::fstat(parent.get(), &up) != 0) {
      return false;
    }
    if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) {
      return false;  // the top of the tree
    }
    current = std::move(parent);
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
  util::Fd dir(openDir(AT_FDCWD, tail.parent.c_str()));
  if (!dir) {
    return util::plainError(util::opError("open", tail.parent, errno));
  }
  if (!contains(dir.get())) {
    outside = true;
    return util::plainError("路径 " + path + " 不在 MCP 主机允许的目录内（允许的目录：" +
                            describe() + "）");
  }
  return Place{std::move(dir), tail.name};
}

}  // namespace lvg::mcp
