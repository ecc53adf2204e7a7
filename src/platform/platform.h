// Everything the client needs from the system beyond POSIX.1-2008, libcurl and the C++ standard
// library, behind small functions (files and directories: files.h). Each operation has its
// Linux path, its POSIX path and its Windows path side by side in platform.cpp; building with
// LVG_POSIX_PLATFORM forces the POSIX path on Linux too, so that CI runs it. Per-system conventions
// (library names, the configuration directory) follow the system the program runs on, not that
// switch. docs/PLATFORM.md has the table.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

namespace lvg::platform {

// Which path this build takes for the operations below.
enum class Path { kLinux, kApple, kBsd, kPosix, kWindows };
Path path();
// "linux", "macos", "bsd", "posix" or "windows", for the test names and the documentation.
const char* pathName();

// Keeps the process out of core files and out of reach of debuggers run by the same user: the
// process holds the user key in memory. Best effort; nothing to report. Nothing on Windows,
// which has no such switch (platform.cpp says why).
void protectMemory();

// Why randomBytes failed: the error of the system's call (randomCallName) and that of
// /dev/urandom after it (ENODEV: not the character device; ENODATA: it ended early). Windows
// has no such device and no second source: deviceErr is ENOSYS there.
struct RandomFailure {
  int callErr = 0;
  int deviceErr = 0;
};

// Fills `buf` with `len` bytes from the system's random source; where the system call is refused
// (a sandbox that blocks getrandom), from /dev/urandom. False when both fail, with the reasons
// in `why` when it is given. On Windows, BCryptGenRandom with the system's preferred generator
// and nothing after it.
bool randomBytes(void* buf, size_t len, RandomFailure* why = nullptr);
// The name of the system's call that randomBytes tries first ("getrandom", "getentropy",
// "BCryptGenRandom").
const char* randomCallName();

#if !defined(_WIN32)
// A pipe whose two ends are close-on-exec and non-blocking. False (errno set) on failure. POSIX
// only: a Windows pipe cannot be waited on beside a socket, so cancellation there takes another
// way.
bool nonBlockingPipe(int fds[2]);
#endif

// The user's configuration directory by the system's convention. Empty when the environment
// names none; `why` then says which variables are missing. On Windows the roaming application
// data folder (FOLDERID_RoamingAppData, normally %APPDATA%), in UTF-8; empty when the system
// names none, `why` then says so.
std::string userConfigDir(std::string& why);

// The CA bundle libcurl is to verify TLS peers against, where the client names it itself:
// "/etc/ssl/cert.pem" on the Mac, whose system libcurl reads that file and not the Keychain
// (named here so that the file a user adds a private CA to is the one used, whatever defaults
// that libcurl was built with). nullptr elsewhere: libcurl's own default is the system's store
// (on Windows, Schannel's: the system's certificate store).
const char* trustBundle();

// Where TLS peers are checked when the client names no CA file of its own. kFiles: a bundle and
// a directory of certificates, as OpenSSL reads them, which SSL_CERT_FILE and SSL_CERT_DIR
// replace. kSystemStore (Windows): the system's certificate store, which Schannel reads; a CA
// file named to libcurl replaces it, and no directory is read (libcurl refuses one there).
enum class TrustStoreKind { kFiles, kSystemStore };
TrustStoreKind trustStoreKind();

// The file names of the libraries opened at run time, in the order to try them. Empty on
// Windows, where libcurl is linked with the program and nothing is opened at run time.
std::span<const char* const> curlLibraryNames();
// Empty where the digest does not come from libcrypto (macOS: CommonCrypto; Windows: BCrypt).
std::span<const char* const> cryptoLibraryNames();

}  // namespace lvg::platform
