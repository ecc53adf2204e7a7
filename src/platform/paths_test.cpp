/*
 * Checks the pure-text path rules against a table of spellings, each measured under both styles
 * whatever system builds the tests, and checks that nativePathStyle matches the build.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"

namespace lvg::platform {
namespace {

TEST(Paths, RootOfEachSpelling) {
  struct Case {
    const char* path;
    size_t posix;
    size_t windows;
  };
  // Example: "//server/share/dir" under Windows has its first element run from index 2 through
  // "server/" to 9, then through "share/" to 15. Under POSIX only the leading '/' counts, giving
  // 1.
  const Case cases[] = {
      {"", 0, 0},
      {"a/b", 0, 0},
      {"/", 1, 1},
      {"/a", 1, 1},
      {"//a", 1, 3},  // a share named "a" on Windows
      {"\\a", 0, 1},
      {"C:", 0, 2},
      {"C:a\\b", 0, 2},
      {"c:\\", 0, 3},
      {"C:/Users", 0, 3},
      {"1:\\", 0, 0},  // no drive letter
      {"\\\\server\\share", 0, 14},
      {"\\\\server\\share\\dir\\f", 0, 15},
      {"//server/share/dir", 1, 15},
      {"\\\\?\\C:\\dir", 0, 7},
      {"\\\\?\\C:", 0, 6},
      {"\\\\?\\UNC\\server\\share\\dir", 0, 21},
      {"\\\\?\\Volume{0b1c}\\dir", 0, 17},
      {"\\\\.\\pipe\\name", 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rootLength(c.path, PathStyle::kPosix), c.posix);
    EXPECT_EQ(rootLength(c.path, PathStyle::kWindows), c.windows);
  }
}

TEST(Paths, SeparatorsOfEachStyle) {
  EXPECT_TRUE(isSeparator('/', PathStyle::kPosix));
  EXPECT_FALSE(isSeparator('\\', PathStyle::kPosix));
  EXPECT_TRUE(isSeparator('/', PathStyle::kWindows));
  EXPECT_TRUE(isSeparator('\\', PathStyle::kWindows));
  EXPECT_FALSE(isSeparator(':', PathStyle::kWindows));
#if defined(_WIN32)
  // Only the branch for the build's own system is compiled, so each build checks one answer.
  EXPECT_EQ(nativePathStyle(), PathStyle::kWindows);
#else
  EXPECT_EQ(nativePathStyle(), PathStyle::kPosix);
#endif
}

}  // namespace
}  // namespace lvg::platform
