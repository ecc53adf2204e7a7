#include "platform/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ladder.h"

#if defined(LVG_PLATFORM_LINUX)
#include <sys/prctl.h>
#include <sys/random.h>
#elif defined(LVG_PLATFORM_APPLE)
#include <sys/ptrace.h>
#elif defined(LVG_PLATFORM_BSD)
#include <sys/procctl.h>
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

namespace {

// Fills `out` from /dev/urandom, the source left where the system call is refused (a seccomp
// sandbox that blocks getrandom). Returns 0 or the reason: the error of the open or the read,
// ENODEV for a file that is not the character device, ENODATA for an early end.
int fromRandomDevice(unsigned char* out, size_t len) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return errno;
  }
  int err = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISCHR(st.st_mode)) {
    // A file put in its place (a container's bind mount) is no source of randomness.
    err = ENODEV;
  }
  while (err == 0 && len > 0) {
    const ssize_t n = ::read(fd, out, len);
    if (n < 0) {
      if (errno != EINTR) {
        err = errno;
      }
      continue;
    }
    if (n == 0) {
      err = ENODATA;
      break;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

// The system's own call: 0 or its error.
int fromSystemCall(unsigned char* out, size_t len) {
#if defined(LVG_PLATFORM_LINUX)
  while (len > 0) {
    ssize_t n = ::getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
#elif defined(LVG_PLATFORM_APPLE) || defined(LVG_PLATFORM_BSD)
  ::arc4random_buf(out, len);
  return 0;
#else
  // getentropy hands out at most 256 bytes a call.
  constexpr size_t kMaxPerCall = 256;
  while (len > 0) {
    size_t n = len < kMaxPerCall ? len : kMaxPerCall;
    if (::getentropy(out, n) != 0) {
      return errno;
    }
    out += n;
    len -= n;
  }
  return 0;
#endif
}

}  // namespace

const char* randomCallName() {
#if defined(LVG_PLATFORM_LINUX)
  return "getrandom";
#elif defined(LVG_PLATFORM_APPLE) || defined(LVG_PLATFORM_BSD)
  return "arc4random_buf";
#else
  return "getentropy";
#endif
}

bool randomBytes(void* buf, size_t len, RandomFailure* why) {
  auto* out = static_cast<unsigned char*>(buf);
  const int callErr = fromSystemCall(out, len);
  if (callErr == 0) {
    return true;
  }
  const int deviceErr = fromRandomDevice(out, len);
  if (deviceErr == 0) {
    return true;
  }
  if (why != nullptr) {
    *why = {callErr, deviceErr};
  }
  return false;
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

const char* trustBundle() {
#if defined(__APPLE__)
  return "/etc/ssl/cert.pem";
#else
  return nullptr;
#endif
}

namespace {

#if defined(__APPLE__)
// The system's own libcurl, by its absolute path (served from the shared cache): a bare name
// would be looked for in $DYLD_LIBRARY_PATH, the rpaths and /usr/local/lib first, where another
// libcurl may stand.
constexpr const char* kCurlNames[] = {"/usr/lib/libcurl.4.dylib"};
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
