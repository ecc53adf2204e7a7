/*
 * Wraps platform file calls in retry loops with errors that name the path, builds directory chains
 * from the topmost missing parent down, and provides TempFile: an exclusively created file that
 * owns its handle and, when destroyed, closes and removes itself unless commitByRename or keep
 * marked it committed. A moved-from TempFile counts as committed, so only one object ever removes
 * the file.
 */
#include "util/file.h"

#include <cerrno>
#include <random>

#include "util/fs.h"

namespace lvg::util {

Status readAll(platform::NativeHandle h, std::string& out, std::string_view path) {
  char buf[65536];
  for (;;) {
    ptrdiff_t n = platform::readSome(h, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return sysError("read", path, errno);
    }
  }
}

Status writeAll(platform::NativeHandle h, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ptrdiff_t n = platform::writeSome(h, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return sysError("write", path, errno);
    } else if (n == 0) {
      return sysError("write", path, EIO);
    }
  }
  return {};
}

Status mkdirAll(const std::string& path, unsigned mode) {
  const platform::DirRef here = platform::DirRef::workingDirectory();
  platform::FileInfo info;
  if (platform::statAt(here, path, platform::Follow::kYes, info) == 0) {
    if (info.kind == platform::FileKind::kDirectory) {
      return {};
    }
    return sysError("mkdir", path, ENOTDIR);
  }
  // Trailing separators are dropped so the parent is cut at the separator before the last element:
  // "a/b/c/" gives end 5 and slash 3, so "a/b" is made first; end stays at least 1 so "/" keeps
  // its root.
  size_t end = path.size();
  while (end > 1 && platform::isSeparator(path[end - 1], platform::nativePathStyle())) {
    --end;
  }
  // Never the root itself: "/" or "C:\" exists, "C:" is the drive's working directory.
  const size_t slash = lastSeparator(std::string_view(path).substr(0, end));
  // slash > 0 and the root check stop the recursion before the root; "/a" has slash 0, so only
  // "/a" itself is made.
  if (slash != std::string::npos && slash > 0 &&
      slash >= platform::rootLength(path, platform::nativePathStyle())) {
    LVG_TRY(mkdirAll(path.substr(0, slash), mode));
  }
  if (platform::makeDirectory(here, path, mode) != 0) {
    int err = errno;
    // A concurrent creator may win the race: if the path is now a directory the failure is
    // ignored; otherwise the errno saved from makeDirectory is reported, not the stat's.
    if (platform::statAt(here, path, platform::Follow::kNo, info) == 0 &&
        info.kind == platform::FileKind::kDirectory) {
      return {};
    }
    return sysError("mkdir", path, err);
  }
  return {};
}

void flushDirectory(platform::DirRef dir, const std::string& name) {
  // A handle open for search only cannot be flushed: the directory is opened for reading.
  platform::Dir entries = platform::openDirectoryAt(dir, name, platform::Follow::kYes);
  if (entries) {
    platform::flushToStableStorage(entries.get());
  }
}

Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix, platform::DirRef at) {
  static std::random_device random;
  constexpr int kAttempts = 100;
  std::string shownDir =
      dir.empty() || platform::isSeparator(dir.back(), platform::nativePathStyle()) ? dir
                                                                                    : dir + "/";
  std::string name;
  int err = EEXIST;
  // Only EEXIST, a name collision, draws another random name; any other error stops at once, and
  // after 100 collisions the last name tried is reported.
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    name =
        std::string(prefix) + std::to_string(static_cast<uint32_t>(random())) + std::string(suffix);
    // Under a held-open directory only the bare name is opened; in the working directory the shown
    // path itself is opened.
    const std::string opened = at.isWorkingDirectory() ? shownDir + name : name;
    platform::File file = platform::createExclusive(at, opened, 0600);
    if (file) {
      return TempFile(shownDir + name, opened, at, std::move(file));
    }
    err = errno;
  }
  return sysError("open", shownDir + name, err);
}

TempFile::TempFile(std::string path, std::string name, platform::DirRef at, Fd fd)
    : path_(std::move(path)), name_(std::move(name)), at_(at), fd_(std::move(fd)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      at_(other.at_),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  if (committed_) {
    return;
  }
  fd_.reset();
  platform::removeFile(at_, name_);
}

Status TempFile::sync() {
  if (platform::flushToStableStorage(fd_.get()) != 0) {
    return sysError("sync", path_, errno);
  }
  return {};
}

Status TempFile::close() {
  if (int err = fd_.close(); err != 0) {
    return sysError("close", path_, err);
  }
  return {};
}

Status TempFile::commitByRename(const std::string& target) {
  if (platform::renameReplace(at_, name_, at_, target) != 0) {
    return sysError("rename", path_ + " " + target, errno);
  }
  committed_ = true;
  fd_.reset();
  return {};
}

}  // namespace lvg::util
