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
// True when openDirectory needs permission to list the directory (no search-only descriptor).
bool directoryNeedsRead();

// Keeps the process out of core files and out of reach of debuggers run by the same user: the
// process holds the user key in memory. Best effort; nothing to report.
void protectMemory();

// Fills `buf` with `len` bytes from the system's random source. False when it fails.
bool randomBytes(void* buf, size_t len);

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

// The file names of the libraries opened at run time, in the order to try them.
std::span<const char* const> curlLibraryNames();
// Empty where the digest does not come from libcrypto (macOS: CommonCrypto).
std::span<const char* const> cryptoLibraryNames();

}  // namespace lvg::platform
