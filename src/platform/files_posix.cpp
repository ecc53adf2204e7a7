// The POSIX side of files.h: the *at calls on descriptors, with the Linux and Mac refinements
// of the ladder (O_PATH, O_SEARCH, F_FULLFSYNC, sync_file_range).
#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/files.h"
#include "platform/ladder.h"

namespace lvg::platform {

int closeHandle(NativeHandle h) { return ::close(h) == 0 ? 0 : errno; }

DirRef DirRef::workingDirectory() { return DirRef(AT_FDCWD, true); }

int openSearchOrRead(const char* dir, int searchFlag, int (*openFn)(const char*, int)) {
  int fd = openFn(dir, searchFlag | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EINVAL) {
    return fd;
  }
  // A system older than the headers the program was built with: the flag is not known there.
  return openFn(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

#if !defined(LVG_PLATFORM_LINUX) && defined(O_SEARCH)
namespace {
// Whether O_SEARCH may be missing where the program runs though the headers define it: on the
// Mac it came with macOS 13, and a build for an older one asks for it at run time.
#if defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) && \
    __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ < 130000
constexpr bool kSearchMayBeMissing = true;
#else
constexpr bool kSearchMayBeMissing = false;
#endif
}  // namespace
#endif

Dir openDirectory(const std::string& path) {
  const char* dir = path.c_str();
#if defined(LVG_PLATFORM_LINUX)
  // O_PATH: making or renaming an entry needs no permission to list the directory.
  return Dir(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
#elif defined(O_SEARCH)
  if (kSearchMayBeMissing) {
    return Dir(
        openSearchOrRead(dir, O_SEARCH, [](const char* d, int flags) { return ::open(d, flags); }));
  }
  return Dir(::open(dir, O_SEARCH | O_DIRECTORY | O_CLOEXEC));
#else
  return Dir(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
}

bool directoryNeedsRead() {
#if defined(LVG_PLATFORM_LINUX)
  return false;
#elif defined(O_SEARCH)
  return kSearchMayBeMissing;
#else
  return true;
#endif
}

Dir openDirectoryAt(DirRef at, const std::string& name, Follow follow) {
  const int noFollow = follow == Follow::kNo ? O_NOFOLLOW : 0;
  return Dir(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | noFollow | O_CLOEXEC));
}

Dir openParent(DirRef dir) {
  return Dir(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
}

int makeDirectory(DirRef at, const std::string& name, unsigned mode) {
  return ::mkdirat(at.get(), name.c_str(), static_cast<mode_t>(mode));
}

File createExclusive(DirRef at, const std::string& name, unsigned mode) {
  return File(::openat(at.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
}

File openForReading(DirRef at, const std::string& name, ReadOptions options) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (options.noFollow) {
    flags |= O_NOFOLLOW;
  }
  if (options.nonBlocking) {
    flags |= O_NONBLOCK;
  }
  if (options.noControllingTerminal) {
    flags |= O_NOCTTY;
  }
  return File(::openat(at.get(), name.c_str(), flags));
}

int linkNoReplace(DirRef fromDir, const std::string& from, DirRef toDir, const std::string& to) {
  int rc;
  do {
    rc = ::linkat(fromDir.get(), from.c_str(), toDir.get(), to.c_str(), 0);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int renameReplace(DirRef fromDir, const std::string& from, DirRef toDir, const std::string& to) {
  return ::renameat(fromDir.get(), from.c_str(), toDir.get(), to.c_str());
}

int removeFile(DirRef at, const std::string& name) { return ::unlinkat(at.get(), name.c_str(), 0); }

int removeDirectory(DirRef at, const std::string& name) {
  return ::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
}

namespace {

struct DirStreamCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool anyName(const std::string& path, const std::function<bool(const std::string&)>& match) {
  std::unique_ptr<DIR, DirStreamCloser> d(::opendir(path.c_str()));
  if (!d) {
    return false;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of its own, read by one thread
  while (const dirent* e = ::readdir(d.get())) {
    if (match(e->d_name)) {
      return true;
    }
  }
  return false;
}

namespace {

void describe(const struct stat& st, FileInfo& info) {
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::kLink;
  } else if (S_ISFIFO(st.st_mode)) {
    info.kind = FileKind::kFifo;
  } else {
    info.kind = FileKind::kOther;
  }
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

int statAt(DirRef at, const std::string& name, Follow follow, FileInfo& info) {
  struct stat st {};
  const int flags = follow == Follow::kNo ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(at.get(), name.c_str(), &st, flags) != 0) {
    return -1;
  }
  describe(st, info);
  return 0;
}

int statOpen(NativeHandle h, FileInfo& info) {
  struct stat st {};
  if (::fstat(h, &st) != 0) {
    return -1;
  }
  describe(st, info);
  return 0;
}

int restrictToOwner(NativeHandle h, unsigned mode) {
  return ::fchmod(h, static_cast<mode_t>(mode));
}

ptrdiff_t readSome(NativeHandle h, void* buf, size_t len) { return ::read(h, buf, len); }

ptrdiff_t writeSome(NativeHandle h, const void* buf, size_t len) { return ::write(h, buf, len); }

void startWriteback(NativeHandle h, int64_t offset, int64_t len) {
#if defined(LVG_PLATFORM_LINUX)
  ::sync_file_range(h, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
#else
  (void)h;
  (void)offset;
  (void)len;
#endif
}

int flushToStableStorage(NativeHandle h) {
#if defined(LVG_PLATFORM_APPLE)
  if (::fcntl(h, F_FULLFSYNC) == 0) {
    return 0;
  }
  // Network and some other file systems have no such call (ENOTSUP, EINVAL, ENOTTY): there
  // fsync is the most that can be asked. A real failure of the flush is reported as it is.
  if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTTY) {
    return -1;
  }
#endif
  return ::fsync(h);
}

bool resolvePath(const std::string& path, std::string& resolved) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    return false;
  }
  resolved = real.get();
  return true;
}

}  // namespace lvg::platform

#endif  // !_WIN32
