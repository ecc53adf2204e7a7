// Everything the client needs from the system beyond POSIX.1-2008, libcurl and the C++ standard
// library, behind small functions. Each operation has its Linux path and its POSIX path side by
// side in platform.cpp; building with LVG_POSIX_PLATFORM forces the POSIX path on Linux too, so
// that CI runs it. Per-system conventions (library names, the configuration directory) follow
// the system the program runs on, not that switch. docs/PLATFORM.md has the table.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

namespace lvg::platform {

// Which path this build takes for the operations below.
enum class Path { kLinux, kApple, kBsd, kPosix };
Path path();
// "linux", "macos", "bsd" or "posix", for the test names and the documentation.
const char* pathName();

// Opens `path` (following a symbolic link) as a directory descriptor for the *at calls. Linux
// and systems with O_SEARCH need only search permission on it; elsewhere the descriptor is a
// read-only one, which also needs permission to list it. -1 with errno on failure.
int openDirectory(const char* path);
// True when openDirectory may need permission to list the directory: no search-only descriptor
// on every system this build runs on (a Mac build for macOS 12 meets systems without O_SEARCH).
bool directoryNeedsRead();

// openDirectory's way where O_SEARCH may be unknown to the running system: `openFn` (open(2) in
// the program) with `searchFlag`, and with O_RDONLY when that is refused as invalid. Only
// EINVAL brings the second try: a missing directory or a refused permission is the answer.
int openSearchOrRead(const char* path, int searchFlag, int (*openFn)(const char*, int));

// Keeps the process out of core files and out of reach of debuggers run by the same user: the
// process holds the user key in memory. Best effort; nothing to report.
void protectMemory();

// Why randomBytes failed: the error of the system's call (randomCallName) and that of
// /dev/urandom after it (ENODEV: not the character device; ENODATA: it ended early).
struct RandomFailure {
  int callErr = 0;
  int deviceErr = 0;
};

// Fills `buf` with `len` bytes from the system's random source; where the system call is refused
// (a sandbox that blocks getrandom), from /dev/urandom. False when both fail, with the reasons
// in `why` when it is given.
bool randomBytes(void* buf, size_t len, RandomFailure* why = nullptr);
// The name of the system's call that randomBytes tries first ("getrandom", "getentropy").
const char* randomCallName();

// A pipe whose two ends are close-on-exec and non-blocking. False (errno set) on failure.
bool nonBlockingPipe(int fds[2]);

// Asks the system to start writing [offset, offset + len) of `fd` to the disk now, so that a
// later fsync has little left to do. Advisory: does nothing where the system has no such call.
void startWriteback(int fd, off_t offset, off_t len);

// Flushes `fd` (a file, or a directory opened for reading) to stable storage, so that what was
// written, or the names made in the directory, survive a power cut. macOS: fcntl(F_FULLFSYNC),
// which also empties the drive's own cache (its fsync only hands the data to the drive), and
// fsync on a file system that refuses it. Elsewhere: fsync. 0, or -1 with errno.
int flushToStableStorage(int fd);

// The user's configuration directory by the system's convention. Empty when the environment
// names none; `why` then says which variables are missing.
std::string userConfigDir(std::string& why);

// The CA bundle libcurl is to verify TLS peers against, where the client names it itself:
// "/etc/ssl/cert.pem" on the Mac, whose system libcurl reads that file and not the Keychain
// (named here so that the file a user adds a private CA to is the one used, whatever defaults
// that libcurl was built with). nullptr elsewhere: libcurl's own default is the system's store.
const char* trustBundle();

// The file names of the libraries opened at run time, in the order to try them.
std::span<const char* const> curlLibraryNames();
// Empty where the digest does not come from libcrypto (macOS: CommonCrypto).
std::span<const char* const> cryptoLibraryNames();

}  // namespace lvg::platform
