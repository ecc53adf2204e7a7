// Files and directories, named relative to a directory held open: the one interface the client
// has to the file system, with a POSIX implementation (files_posix.cpp) and a Win32 one
// (files_win32.cpp) behind it. Names are UTF-8 everywhere; the Win32 side converts them to
// UTF-16 at each call. Failures set errno (the Win32 side maps the system's error to the
// nearest errno value), so callers decide and word their messages the same way on every system.
// docs/PLATFORM.md has the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace lvg::platform {

#if defined(_WIN32)
// A HANDLE; nullptr when there is none (INVALID_HANDLE_VALUE never leaves files_win32.cpp).
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
// A file descriptor.
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// Closes a handle: 0, or the errno value of the failure.
int closeHandle(NativeHandle h);

// One owner for an open file or directory: closed when the owner goes, moved but never copied.
// `Tag` keeps a directory apart from a file in the types.
template <class Tag>
class BasicHandle {
 public:
  BasicHandle() = default;
  explicit BasicHandle(NativeHandle h) : h_(h) {}
  ~BasicHandle() { reset(); }
  BasicHandle(BasicHandle&& other) noexcept : h_(other.release()) {}
  BasicHandle& operator=(BasicHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  BasicHandle(const BasicHandle&) = delete;
  BasicHandle& operator=(const BasicHandle&) = delete;

  NativeHandle get() const { return h_; }
  explicit operator bool() const { return h_ != kNoHandle; }
  // Gives the handle up without closing it.
  NativeHandle release() { return std::exchange(h_, kNoHandle); }
  void reset(NativeHandle h = kNoHandle) {
    if (h_ != kNoHandle) {
      closeHandle(h_);
    }
    h_ = h;
  }
  // Closes now and reports the failure of the close itself: 0 or an errno value. The handle is
  // released either way.
  int close() { return h_ == kNoHandle ? 0 : closeHandle(std::exchange(h_, kNoHandle)); }

 private:
  NativeHandle h_ = kNoHandle;
};

struct FileTag {};
struct DirTag {};
// An open file (or whatever was opened for reading: a FIFO, a device).
using File = BasicHandle<FileTag>;
// An open directory that names are resolved against.
using Dir = BasicHandle<DirTag>;

// Where a name is resolved: a directory held open (by a Dir, or by a handle the caller keeps),
// or the working directory, where the name may be a whole path.
class DirRef {
 public:
  DirRef(const Dir& dir) : h_(dir.get()) {}  // NOLINT(google-explicit-constructor)
  DirRef(NativeHandle h) : h_(h) {}          // NOLINT(google-explicit-constructor)
  static DirRef workingDirectory();

  NativeHandle get() const { return h_; }
  bool isWorkingDirectory() const { return working_; }

 private:
  DirRef(NativeHandle h, bool working) : h_(h), working_(working) {}

  NativeHandle h_;
  bool working_ = false;
};

// Opens `path` (following a symbolic link) as a directory to resolve names against. Linux and
// systems with O_SEARCH need only search permission on it; elsewhere the handle is a read-only
// one, which also needs permission to list it. Invalid, with errno, on failure.
Dir openDirectory(const std::string& path);
// True when openDirectory may need permission to list the directory: no search-only descriptor
// on every system this build runs on (a Mac build for macOS 12 meets systems without O_SEARCH).
bool directoryNeedsRead();

enum class Follow { kNo, kYes };

// Opens the directory that holds the directory `dir` (its ".."), for reading; at the top of the
// tree, the top itself again (statOpen tells). On Windows the parent of the handle's final
// path, for the names relative to a handle know no "..". Invalid, with errno, on failure.
Dir openParent(DirRef dir);

// Opens the directory `name` of `at` for reading, so that it can be flushed, its mode changed
// and its place checked. With Follow::kNo a link (on Windows: any reparse point) in its place
// is refused (ELOOP, or ENOTDIR where the system says so).
Dir openDirectoryAt(DirRef at, const std::string& name, Follow follow);

// Makes the directory `name` in `at` with `mode` (less the umask; on Windows the directory
// inherits its parent's access list). 0, or -1 with errno (EEXIST for any existing name).
int makeDirectory(DirRef at, const std::string& name, unsigned mode);

// Creates the file `name` in `at` for writing: never over an existing name, never through a
// link (EEXIST for both). `mode` 0600 is owner-only (on Windows a protected access list that
// grants only the current user, SYSTEM and Administrators); another mode (0644) is the
// system's default for a new file there. Invalid, with errno, on failure.
File createExclusive(DirRef at, const std::string& name, unsigned mode);

// How openForReading opens.
struct ReadOptions {
  // A link in the last element is refused (ELOOP; on Windows any reparse point).
  bool noFollow = false;
  // Reads that would wait return EAGAIN; the open itself does not wait for a FIFO's writer.
  bool nonBlocking = false;
  // A terminal opened does not become the controlling terminal.
  bool noControllingTerminal = false;
};
// Opens the file `name` of `at` for reading. Invalid, with errno, on failure.
File openForReading(DirRef at, const std::string& name, ReadOptions options);

// Gives the file `from` in `fromDir` the further name `to` in `toDir` (a hard link), refusing
// any existing name with EEXIST (on a file system that ignores letter case, also one that
// differs only in case). An interrupted call is retried. 0, or -1 with errno.
int linkNoReplace(DirRef fromDir, const std::string& from, DirRef toDir, const std::string& to);
// Renames `from` to `to`, replacing a file of that name at once (never a window without one),
// written through to the disk where the system asks for that on rename. 0, or -1 with errno.
int renameReplace(DirRef fromDir, const std::string& from, DirRef toDir, const std::string& to);
// Removes the file (not a directory) `name` of `at`. 0, or -1 with errno.
int removeFile(DirRef at, const std::string& name);
// Removes the empty directory `name` of `at`. 0, or -1 with errno.
int removeDirectory(DirRef at, const std::string& name);

// Whether some entry of the directory `path` has a name for which `match` is true ("." and ".."
// included on POSIX). False also when the directory cannot be read.
bool anyName(const std::string& path, const std::function<bool(const std::string&)>& match);

enum class FileKind { kRegular, kDirectory, kLink, kFifo, kOther };

// What the operations below report of a file.
struct FileInfo {
  // kLink: a symbolic link; on Windows any reparse point (junctions, mount points, and the
  // placeholders of cloud files too), which can lead elsewhere.
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  // Permission bits (07777). On Windows, from the access list: owner-only reads as 0600 (a
  // directory 0700), and anyone else allowed adds the group and other bits (0666, 0777).
  unsigned mode = 0;
  // Together, the file's identity: device and inode (on Windows the volume's serial number and
  // the file's index on it).
  uint64_t device = 0;
  uint64_t inode = 0;

  bool ownerOnly() const { return (mode & 077) == 0; }
  bool sameFile(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// What `name` in `at` is; with Follow::kNo a link is reported as itself. 0, or -1 with errno.
int statAt(DirRef at, const std::string& name, Follow follow, FileInfo& info);
// What the open file or directory is. 0, or -1 with errno.
int statOpen(NativeHandle h, FileInfo& info);

// Makes the open file or directory owner-only: `mode` (0600, 0700) on POSIX; on Windows a
// protected access list that grants the current user (and SYSTEM and Administrators, which can
// read anything anyway) and nobody else. A file system that keeps no permissions may accept
// this and change nothing: read it back with statOpen. 0, or -1 with errno.
int restrictToOwner(NativeHandle h, unsigned mode);

// Reads at most `len` bytes: the count, 0 at the end, or -1 with errno (EINTR and EAGAIN
// included: the caller decides).
ptrdiff_t readSome(NativeHandle h, void* buf, size_t len);
// Writes at most `len` bytes: the count, or -1 with errno.
ptrdiff_t writeSome(NativeHandle h, const void* buf, size_t len);

// Asks the system to start writing [offset, offset + len) of `h` to the disk now, so that a
// later flush has little left to do. Advisory: does nothing where the system has no such call.
void startWriteback(NativeHandle h, int64_t offset, int64_t len);

// Flushes `h` (a file, or a directory opened for reading) to stable storage, so that what was
// written, or the names made in the directory, survive a power cut. macOS: fcntl(F_FULLFSYNC),
// which also empties the drive's own cache (its fsync only hands the data to the drive), and
// fsync on a file system that refuses it. Windows: FlushFileBuffers. Elsewhere: fsync. 0, or
// -1 with errno.
int flushToStableStorage(NativeHandle h);

// The absolute path of `path` with every link resolved (realpath; on Windows the final path
// of the file opened, without the \\?\ prefix where the path does not need it). False, with
// errno, on failure.
bool resolvePath(const std::string& path, std::string& resolved);

#if !defined(_WIN32)
// openDirectory's way where O_SEARCH may be unknown to the running system: `openFn` (open(2) in
// the program) with `searchFlag`, and with O_RDONLY when that is refused as invalid. Only
// EINVAL brings the second try: a missing directory or a refused permission is the answer.
int openSearchOrRead(const char* path, int searchFlag, int (*openFn)(const char*, int));
#endif

// How paths are spelled: POSIX ("/" only), or Windows ("\" and "/", drive letters, UNC shares,
// "\\?\" long paths).
enum class PathStyle { kPosix, kWindows };
// The style of the system this build is for.
PathStyle nativePathStyle();
bool isSeparator(char c, PathStyle style);
// The length of the root that begins `path`, which ".." never climbs above: 0 for a relative
// path; "/" on POSIX; on Windows "C:\", "C:" (the drive's working directory), "\" (the working
// drive's root), "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\.\device\". A
// separator ending the root is part of it.
size_t rootLength(std::string_view path, PathStyle style);

}  // namespace lvg::platform
