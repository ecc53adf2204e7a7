// Whole-file reads and writes, directory creation, and the temporary file that is either
// committed under its final name or removed: the file toolkit every command uses.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "util/error.h"
#include "util/fd.h"

namespace lvg::util {

// Reads from `h` until the end of data, appending to out. Errors name `path`.
Status readAll(platform::NativeHandle h, std::string& out, std::string_view path);
// Writes all of data to `h`, retrying short writes. Errors name `path`.
Status writeAll(platform::NativeHandle h, std::string_view data, std::string_view path);
// Creates `path` and its missing parents with `mode` (less the umask). An existing directory,
// also one that appears concurrently, is accepted. Errors: "mkdir <path>: reason".
Status mkdirAll(const std::string& path, unsigned mode);
// Flushes the directory `name` of `dir` (by default `dir` itself: it may be open for search
// only) to stable storage, so that a name just made, replaced or removed in it survives a power
// cut. Best effort: the name already stands, and a failure leaves nothing to undo.
void flushDirectory(platform::DirRef dir, const std::string& name = ".");

// A new file under a unique temporary name in one directory (mode 0600, created exclusively,
// never through a symbolic link). It is removed on every way out unless committed.
class TempFile {
 public:
  // Creates "<dir>/<prefix><random><suffix>". `at`, when it is a directory held open, is where
  // the name is made; `dir` is then used only in messages. Errors name the last name tried
  // ("open <name>: reason").
  static Result<TempFile> create(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix,
                                 platform::DirRef at = platform::DirRef::workingDirectory());

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  platform::NativeHandle fd() const { return fd_.get(); }
  // The name as it is shown: "<dir>/<name>".
  const std::string& path() const { return path_; }
  // The name relative to the directory it was created in (the path itself when that is the
  // working directory).
  const std::string& relativeName() const { return name_; }

  Status write(std::string_view data) { return writeAll(fd_.get(), data, path_); }
  // Flushes the file to stable storage; errors read "sync <path>: reason".
  Status sync();
  // Closes the descriptor; errors read "close <path>: reason". The file stays until commit.
  Status close();
  // Gives the file its final name, replacing what was there (rename).
  Status commitByRename(const std::string& target);
  // The file was published under another name by the caller: nothing is removed any more.
  void keep() {
    committed_ = true;
    fd_.reset();
  }

 private:
  TempFile(std::string path, std::string name, platform::DirRef at, Fd fd);

  std::string path_;
  // The name relative to at_ (a path when at_ is the working directory).
  std::string name_;
  platform::DirRef at_;
  Fd fd_;
  bool committed_ = false;
};

}  // namespace lvg::util
