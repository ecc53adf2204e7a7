// Records, in order, the calls that flush a file to stable storage and the calls that publish a
// file under its final name, each with the identity of the file it acts on, so that a test can
// check that a file was flushed before it was published. The test binary defines fsync,
// fdatasync, rename, renameat, link and linkat itself; everything linked into it calls these,
// which act as the C library would and note the call while a recorder is alive.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lvg::testing {

struct FileCall {
  std::string op;  // "fsync", "fdatasync", "rename" or "link"
  dev_t dev = 0;   // the file flushed, or the file being published (before the call)
  ino_t ino = 0;
  int fd = -1;       // the descriptor flushed; -1 for a publication
  std::string name;  // the new name of a publication, as given; empty for a flush
};

// While alive, records every call above that succeeds. Not for concurrent use.
class FileCallRecorder {
 public:
  FileCallRecorder();
  ~FileCallRecorder();
  FileCallRecorder(const FileCallRecorder&) = delete;
  FileCallRecorder& operator=(const FileCallRecorder&) = delete;

  std::vector<FileCall> calls() const;
};

}  // namespace lvg::testing
