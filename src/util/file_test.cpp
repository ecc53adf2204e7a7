/*
 * Checks TempFile and mkdirAll against a real temporary directory, counting its entries to show
 * what each path leaves behind.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace lvg::util {
namespace {

using testing::readFile;
using testing::TempDir;

size_t entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
  }
  return n;
}

TEST(TempFile, RemovedUnlessCommitted) {
  TempDir dir;
  {
    auto tmp = TempFile::create(dir.path(), ".x-", ".tmp");
    ASSERT_TRUE(tmp.ok()) << tmp.error().text();
    EXPECT_TRUE(tmp->path().starts_with(dir.path() + "/.x-"));
    struct stat st {};
    ASSERT_EQ(::stat(tmp->path().c_str(), &st), 0);
    // Only the permission bits are compared, so the file type bits in st_mode do not disturb the
    // 0600 check.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(tmp->write("partial").ok());
  }
  // Leaving the scope destroys the uncommitted file, so nothing remains even after a write.
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(TempFile, RenameCommitReplacesAndKeepLeavesThePublishedFile) {
  TempDir dir;
  std::string taken = dir.write("taken", "old");
  auto tmp = TempFile::create(dir.path(), ".x-", ".tmp");
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(tmp->write("renamed").ok());
  ASSERT_TRUE(tmp->commitByRename(taken).ok());
  EXPECT_EQ(readFile(taken), "renamed");
  {
    auto other = TempFile::create(dir.path(), ".x-", ".tmp");
    ASSERT_TRUE(other.ok());
    // Publishing by hard link and then unlinking the temporary name stands for a caller's own
    // publication; keep() stops the destructor from removing a name already gone.
    ASSERT_EQ(::link(other->path().c_str(), dir.file("published").c_str()), 0);
    ASSERT_EQ(::unlink(other->path().c_str()), 0);
    other->keep();
  }
  // Two entries remain: "taken" with the renamed data, and "published".
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(MkdirAll, CreatesParentsAndAcceptsWhatExists) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir.file("a/b/c/"), 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/c")));
  EXPECT_TRUE(mkdirAll(dir.file("a/b"), 0700).ok());
  dir.write("f", "");
  auto st = mkdirAll(dir.file("f/g"), 0700);
  ASSERT_FALSE(st.ok());
  // The recursion reaches ".../f" first, finds it exists but is no directory, and fails there, so
  // the error names f, not f/g.
  EXPECT_EQ(st.error().text(), "mkdir " + dir.file("f") + ": not a directory");
}

}  // namespace
}  // namespace lvg::util
