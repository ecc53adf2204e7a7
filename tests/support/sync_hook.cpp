/*
 * Replaces the C library's flush and publish calls with versions that issue the system call
 * themselves. While a FileCallRecorder exists, each successful call is appended to one list
 * guarded by one mutex. A flush records the flushed descriptor's device and inode. A publication
 * records the identity the old name had before the call, so a test can match it to an earlier
 * flush of the same file.
 */
#include "support/sync_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace lvg::testing {
namespace {

std::mutex mu;
// Non-null only between a recorder's construction and its destruction; every read or write of it
// holds mu.
std::vector<FileCall>* recording = nullptr;

void note(FileCall call) {
  std::lock_guard lock(mu);
  if (recording != nullptr) {
    recording->push_back(std::move(call));
  }
}

bool recordingOn() {
  std::lock_guard lock(mu);
  return recording != nullptr;
}

// A flush that succeeded, with the identity of the descriptor's file.
int flushed(int rc, const char* op, int fd) {
  struct stat st {};
  if (rc == 0 && recordingOn() && ::fstat(fd, &st) == 0) {
    note({op, st.st_dev, st.st_ino, fd, ""});
  }
  return rc;
}

// Calls `publish` and notes it when it succeeds, with the identity the old name had before.
template <typename Publish>
int published(const char* op, int dirFd, const char* oldName, const char* newName,
              Publish publish) {
  struct stat st {};
  // The old name is looked up first because after a rename it no longer leads to the file; without
  // a recorder no lookup is made.
  const bool known = recordingOn() && ::fstatat(dirFd, oldName, &st, AT_SYMLINK_NOFOLLOW) == 0;
  int rc = publish();
  if (rc == 0 && known) {
    int saved = errno;
    note({op, st.st_dev, st.st_ino, -1, newName});
    errno = saved;
  }
  return rc;
}

}  // namespace

FileCallRecorder::FileCallRecorder() {
  std::lock_guard lock(mu);
  recording = new std::vector<FileCall>;
}

FileCallRecorder::~FileCallRecorder() {
  std::lock_guard lock(mu);
  delete recording;
  recording = nullptr;
}

std::vector<FileCall> FileCallRecorder::calls() const {
  std::lock_guard lock(mu);
  // Once the recorder is gone, this yields an empty list.
  return recording != nullptr ? *recording : std::vector<FileCall>{};
}

}  // namespace lvg::testing

extern "C" int fsync(int fd) {
  // Goes to the system call directly, since a call to fsync here would reach this same function.
  return lvg::testing::flushed(static_cast<int>(::syscall(SYS_fsync, fd)), "fsync", fd);
}

extern "C" int fdatasync(int fd) {
  return lvg::testing::flushed(static_cast<int>(::syscall(SYS_fdatasync, fd)), "fdatasync", fd);
}

extern "C" int renameat(int oldDir, const char* oldName, int newDir, const char* newName) noexcept {
  return lvg::testing::published("rename", oldDir, oldName, newName, [&] {
    return static_cast<int>(::syscall(SYS_renameat2, oldDir, oldName, newDir, newName, 0));
  });
}

extern "C" int rename(const char* oldName, const char* newName) noexcept {
  return renameat(AT_FDCWD, oldName, AT_FDCWD, newName);
}

extern "C" int linkat(int oldDir, const char* oldName, int newDir, const char* newName,
                      int flags) noexcept {
  return lvg::testing::published("link", oldDir, oldName, newName, [&] {
    return static_cast<int>(::syscall(SYS_linkat, oldDir, oldName, newDir, newName, flags));
  });
}

extern "C" int link(const char* oldName, const char* newName) noexcept {
  return linkat(AT_FDCWD, oldName, AT_FDCWD, newName, 0);
}
