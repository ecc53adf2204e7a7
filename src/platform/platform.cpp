#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>

#include "platform/ladder.h"

#if defined(LVG_PLATFORM_WINDOWS)
// <windows.h> must come before the headers that build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <winternl.h>
// clang-format on

#include <cstdio>

#include "platform/win32.h"
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
#if defined(LVG_PLATFORM_WINDOWS)
  return Path::kWindows;
#elif defined(LVG_PLATFORM_LINUX)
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
    case Path::kWindows:
      return "windows";
    case Path::kPosix:
      break;
  }
  return "posix";
}

#if defined(LVG_PLATFORM_WINDOWS)

// Nothing to do. A process of the same user may open this one to read its memory (the default
// access list of a process grants its user everything) and no mitigation policy of
// SetProcessMitigationPolicy takes that away; tightening the process's own access list is no
// barrier either, since the user owns the object and may give the right back. A crash may leave
// a dump through Windows Error Reporting (local dumps where they are turned on, a report's
// minidump); the only way out a program has is to exclude itself in the user's registry for good
// (WerAddExcludedApplication), which is no business of a process that merely starts.
void protectMemory() {}

#else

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

#endif

namespace {

#if defined(LVG_PLATFORM_WINDOWS)

// Windows has no second source: the system's generator is the only one.
int fromRandomDevice(unsigned char*, size_t) { return ENOSYS; }

#else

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

#endif

// The system's own call: 0 or its error.
int fromSystemCall(unsigned char* out, size_t len) {
#if defined(LVG_PLATFORM_WINDOWS)
  // BCryptGenRandom takes a ULONG length: larger buffers are filled 1 GiB at a time.
  constexpr size_t kMaxPerCall = 0x40000000;
  while (len > 0) {
    const size_t n = len < kMaxPerCall ? len : kMaxPerCall;
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return win32::errnoFor(::RtlNtStatusToDosError(status));
    }
    out += n;
    len -= n;
  }
  return 0;
#elif defined(LVG_PLATFORM_LINUX)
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
#if defined(LVG_PLATFORM_WINDOWS)
  return "BCryptGenRandom";
#elif defined(LVG_PLATFORM_LINUX)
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

#if !defined(LVG_PLATFORM_WINDOWS)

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

#endif

std::string userConfigDir(std::string& why) {
#if defined(LVG_PLATFORM_WINDOWS)
  // %APPDATA% as the system knows it, not as the environment says: a folder moved by the user
  // or by policy is found where it is.
  PWSTR wide = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &wide);
  std::string dir;
  bool ok = false;
  if (SUCCEEDED(hr) && wide != nullptr) {
    dir = win32::narrow(wide, ok);
  }
  ::CoTaskMemFree(wide);  // also after a failure, and harmless on nullptr
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    why = std::string("SHGetKnownFolderPath(FOLDERID_RoamingAppData) failed: HRESULT ") + code;
    return {};
  }
  if (!ok || dir.empty()) {
    why = "the roaming application data folder's name is not valid UTF-16";
    return {};
  }
  return dir;
#elif defined(__APPLE__)
  // The process reads its environment from one thread only.
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || *home == '\0') {
    why = "$HOME is not defined";
    return {};
  }
  return std::string(home) + "/Library/Application Support";
#else
  // The process reads its environment from one thread only.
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

TrustStoreKind trustStoreKind() {
#if defined(LVG_PLATFORM_WINDOWS)
  return TrustStoreKind::kSystemStore;
#else
  return TrustStoreKind::kFiles;
#endif
}

namespace {

#if defined(LVG_PLATFORM_WINDOWS)
// Nothing is opened at run time: libcurl is linked with the program, the digest is BCrypt's.
#elif defined(__APPLE__)
// The system's own libcurl, by its absolute path (served from the shared cache): a bare name
// would be looked for in $DYLD_LIBRARY_PATH, the rpaths and /usr/local/lib first, where another
// libcurl may stand.
constexpr const char* kCurlNames[] = {"/usr/lib/libcurl.4.dylib"};
#else
constexpr const char* kCurlNames[] = {"libcurl.so.4"};
#endif

#if defined(LVG_PLATFORM_WINDOWS)
#elif defined(__FreeBSD__)
// OpenSSL 3 in FreeBSD 14's base system, OpenSSL 1.1.1 in FreeBSD 13's.
constexpr const char* kCryptoNames[] = {"libcrypto.so.30", "libcrypto.so.111"};
#elif !defined(__APPLE__)
// OpenSSL 3, then 1.1.1 (Debian 11, Ubuntu 20.04, RHEL 8).
constexpr const char* kCryptoNames[] = {"libcrypto.so.3", "libcrypto.so.1.1"};
#endif

}  // namespace

std::span<const char* const> curlLibraryNames() {
#if defined(LVG_PLATFORM_WINDOWS)
  return {};
#else
  return kCurlNames;
#endif
}

std::span<const char* const> cryptoLibraryNames() {
#if defined(__APPLE__) || defined(LVG_PLATFORM_WINDOWS)
  return {};
#else
  return kCryptoNames;
#endif
}

}  // namespace lvg::platform
