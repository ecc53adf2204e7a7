#include "platform/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// One ladder for the whole file: the operations of one system, or the POSIX path when none
// matches or the build forces it.
#if defined(LVG_POSIX_PLATFORM)
#define LVG_PLATFORM_POSIX 1
#elif defined(__linux__)
#define LVG_PLATFORM_LINUX 1
#include <sys/prctl.h>
#include <sys/random.h>
#elif defined(__APPLE__)
#define LVG_PLATFORM_APPLE 1
#include <sys/ptrace.h>
#elif defined(__FreeBSD__)
#define LVG_PLATFORM_BSD 1
#include <sys/procctl.h>
#else
#define LVG_PLATFORM_POSIX 1
#endif

namespace lvg::platform {

Path path() {
#if defined(LVG_PLATFORM_LINUX)
  return Path::kLinux;
#elif defined(LVG_PLATFORM_APPLE)
  return Path::kApple;
#elif defined(LVG_PLATFORM_BSD)
  return Path::kBsd;
#else
  return Path::kPosix;
#endif
}

const char* pathName() {
  switch (path()) {
    case Path::kLinux:
      return "linux";
    case Path::kApple:
      return "macos";
    case Path::kBsd:
      return "bsd";
    case Path::kPosix:
      break;
  }
  return "posix";
}

int openDirectory(const char* dir) {
#if defined(LVG_PLATFORM_LINUX)
  // O_PATH: making or renaming an entry needs no permission to list the directory.
  return ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
#elif defined(O_SEARCH)
  return ::open(dir, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
  return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

bool directoryNeedsRead() {
#if defined(LVG_PLATFORM_LINUX) || defined(O_SEARCH)
  return false;
#else
  return true;
#endif
}

void protectMemory() {
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
#if defined(LVG_PLATFORM_LINUX)
  // Also closes /proc/<pid>/mem and ptrace to processes of the same user.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(LVG_PLATFORM_APPLE)
  ::ptrace(PT_DENY_ATTACH, 0, nullptr, 0);
#elif defined(LVG_PLATFORM_BSD)
  int mode = PROC_TRACE_CTL_DISABLE;
  ::procctl(P_PID, ::getpid(), PROC_TRACE_CTL, &mode);
#endif
}

bool randomBytes(void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
#if defined(LVG_PLATFORM_LINUX)
  while (len > 0) {
    ssize_t n = ::getrandom(out, len, 0);
    if (n < 0) {
      return false;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
#elif defined(LVG_PLATFORM_APPLE) || defined(LVG_PLATFORM_BSD)
  ::arc4random_buf(out, len);
  return true;
#else
  // getentropy hands out at most 256 bytes a call.
  constexpr size_t kMaxPerCall = 256;
  while (len > 0) {
    size_t n = len < kMaxPerCall ? len : kMaxPerCall;
    if (::getentropy(out, n) != 0) {
      return false;
    }
    out += n;
    len -= n;
  }
  return true;
#endif
}

bool nonBlockingPipe(int fds[2]) {
#if defined(LVG_PLATFORM_LINUX) || defined(LVG_PLATFORM_BSD)
  return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
  // Not atomic with a fork in another thread; the client makes its pipe before any thread.
  if (::pipe(fds) != 0) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    int status = ::fcntl(fds[i], F_GETFL);
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 || status < 0 ||
        ::fcntl(fds[i], F_SETFL, status | O_NONBLOCK) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return false;
    }
  }
  return true;
#endif
}

void startWriteback(int fd, off_t offset, off_t len) {
#if defined(LVG_PLATFORM_LINUX)
  ::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)len;
#endif
}

int flushToStableStorage(int fd) {
#if defined(LVG_PLATFORM_APPLE)
  if (::fcntl(fd, F_FULLFSYNC) == 0) {
    return 0;
  }
  // Network and some other file systems have no such call (ENOTSUP, EINVAL, ENOTTY): there
  // fsync is the most that can be asked. A real failure of the flush is reported as it is.
  if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTTY) {
    return -1;
  }
#endif
  return ::fsync(fd);
}

std::string userConfigDir(std::string& why) {
  // The process reads its environment from one thread only.
#if defined(__APPLE__)
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || *home == '\0') {
    why = "$HOME is not defined";
    return {};
  }
  return std::string(home) + "/Library/Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  if (xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || *home == '\0') {
    why = "neither $XDG_CONFIG_HOME nor $HOME are defined";
    return {};
  }
  return std::string(home) + "/.config";
#endif
}

namespace {

#if defined(__APPLE__)
// The system's own libcurl (the Homebrew one is not on the loader's path).
constexpr const char* kCurlNames[] = {"libcurl.4.dylib"};
#else
constexpr const char* kCurlNames[] = {"libcurl.so.4"};
#endif

#if defined(__FreeBSD__)
// OpenSSL 3 in FreeBSD 14's base system, OpenSSL 1.1.1 in FreeBSD 13's.
constexpr const char* kCryptoNames[] = {"libcrypto.so.30", "libcrypto.so.111"};
#elif !defined(__APPLE__)
// OpenSSL 3, then 1.1.1 (Debian 11, Ubuntu 20.04, RHEL 8).
constexpr const char* kCryptoNames[] = {"libcrypto.so.3", "libcrypto.so.1.1"};
#endif

}  // namespace

std::span<const char* const> curlLibraryNames() { return kCurlNames; }

std::span<const char* const> cryptoLibraryNames() {
#if defined(__APPLE__)
  return {};
#else
  return kCryptoNames;
#endif
}

}  // namespace lvg::platform
