#include "util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/platform.h"
#include "util/fs.h"

namespace lvg::util {

Status readAll(int fd, std::string& out, std::string_view path) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return sysError("read", path, errno);
    }
  }
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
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

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return sysError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    LVG_TRY(mkdirAll(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return sysError("mkdir", path, err);
  }
  return {};
}

void flushDirectory(int dirFd, const char* name) {
  // A descriptor open for search only cannot be flushed: the directory is opened for reading.
  Fd entries(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (entries.get() >= 0) {
    platform::flushToStableStorage(entries.get());
  }
}

Result<TempFile> TempFile::create(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix, int dirFd) {
  static std::random_device random;
  constexpr int kAttempts = 100;
  std::string shownDir = dir.empty() || dir.ends_with('/') ? dir : dir + "/";
  std::string name;
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    name =
        std::string(prefix) + std::to_string(static_cast<uint32_t>(random())) + std::string(suffix);
    const std::string opened = dirFd == AT_FDCWD ? shownDir + name : name;
    int fd =
        ::openat(dirFd, opened.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return TempFile(shownDir + name, opened, dirFd, Fd(fd));
    }
    err = errno;
  }
  return sysError("open", shownDir + name, err);
}

TempFile::TempFile(std::string path, std::string name, int dirFd, Fd fd)
    : path_(std::move(path)), name_(std::move(name)), dirFd_(dirFd), fd_(std::move(fd)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      dirFd_(other.dirFd_),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  if (committed_) {
    return;
  }
  fd_.reset();
  ::unlinkat(dirFd_, name(), 0);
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
  if (::renameat(dirFd_, name(), dirFd_, target.c_str()) != 0) {
    return sysError("rename", path_ + " " + target, errno);
  }
  committed_ = true;
  fd_.reset();
  return {};
}

}  // namespace lvg::util
