/*
 * Table tests for cleanPath and splitLast in both path styles, each case traced by its input so a
 * failure names the path.
 */
#include "util/fs.h"

#include <gtest/gtest.h>

#include <string>

namespace lvg::util {
namespace {

using platform::PathStyle;

TEST(Fs, CleanPathInEachStyle) {
  // One row per input: the style to parse with, the path, and the exact text expected back.
  struct Case {
    PathStyle style;
    const char* path;
    const char* want;
  };
  // POSIX rows show a backslash and "C:" staying ordinary name characters; Windows rows show a
  // drive-relative "C:" keeping "..", a rooted "C:\" or share absorbing it, and "\\?\" returned
  // untouched.
  const Case cases[] = {
      {PathStyle::kPosix, "", "."},
      {PathStyle::kPosix, ".", "."},
      {PathStyle::kPosix, "/", "/"},
      {PathStyle::kPosix, "//a//b/./c/", "/a/b/c"},
      {PathStyle::kPosix, "a/../..", ".."},
      {PathStyle::kPosix, "a/b/../../..", ".."},
      {PathStyle::kPosix, "/../a/..", "/"},
      {PathStyle::kPosix, "a\\b/../c", "c"},  // a backslash is part of a name
      {PathStyle::kPosix, "C:/x/..", "C:"},
      {PathStyle::kWindows, "", "."},
      {PathStyle::kWindows, "a/b\\c/", "a\\b\\c"},
      {PathStyle::kWindows, "a\\..\\..", ".."},
      {PathStyle::kWindows, "C:\\a\\..\\..\\b", "C:\\b"},
      {PathStyle::kWindows, "c:/Users/./x/", "c:\\Users\\x"},
      {PathStyle::kWindows, "C:/..", "C:\\"},
      {PathStyle::kWindows, "C:a\\..\\..", "C:.."},  // relative to the drive's directory
      {PathStyle::kWindows, "C:", "C:"},
      {PathStyle::kWindows, "\\a\\..\\..", "\\"},
      {PathStyle::kWindows, "\\\\server\\share\\a\\..\\..", "\\\\server\\share\\"},
      {PathStyle::kWindows, "//server/share/a/./b", "\\\\server\\share\\a\\b"},
      {PathStyle::kWindows, "\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},  // taken literally
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the input path to any failure message from the expectation below.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path, c.style), c.want);
  }
}

TEST(Fs, SplitLastInEachStyle) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* parent;
    const char* name;
  };
  // Windows rows check that each root form comes back whole as the parent: drive, drive-relative,
  // share and both "\\?\" forms; POSIX rows show "//f" collapsing to "/" and "/" giving an empty
  // name.
  const Case cases[] = {
      {PathStyle::kPosix, "f", ".", "f"},
      {PathStyle::kPosix, "a/b/./", "a", "b"},
      {PathStyle::kPosix, "a//b", "a", "b"},
      {PathStyle::kPosix, "/f", "/", "f"},
      {PathStyle::kPosix, "//f", "/", "f"},
      {PathStyle::kPosix, "/", "/", ""},
      {PathStyle::kPosix, "/.", "/", "."},
      {PathStyle::kPosix, ".", ".", "."},
      {PathStyle::kPosix, "a/..", "a", ".."},
      {PathStyle::kPosix, "a\\b", ".", "a\\b"},
      {PathStyle::kWindows, "a\\b", "a", "b"},
      {PathStyle::kWindows, "a/b\\.\\", "a", "b"},
      {PathStyle::kWindows, "C:\\f", "C:\\", "f"},
      {PathStyle::kWindows, "C:\\", "C:\\", ""},
      {PathStyle::kWindows, "C:f", "C:", "f"},
      {PathStyle::kWindows, "C:\\dir\\\\f", "C:\\dir", "f"},
      {PathStyle::kWindows, "\\\\server\\share\\f", "\\\\server\\share\\", "f"},
      {PathStyle::kWindows, "\\\\?\\C:\\dir\\f", "\\\\?\\C:\\dir", "f"},
      {PathStyle::kWindows, "\\\\?\\UNC\\srv\\share\\f", "\\\\?\\UNC\\srv\\share\\", "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both halves are compared separately, so a wrong parent and a wrong name show as two
    // failures.
    PathTail tail = splitLast(c.path, c.style);
    EXPECT_EQ(tail.parent, c.parent);
    EXPECT_EQ(tail.name, c.name);
  }
}

}  // namespace
}  // namespace lvg::util
