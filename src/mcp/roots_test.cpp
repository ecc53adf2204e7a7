#include "mcp/roots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace lvg::mcp {
namespace {

TEST(FileUriPath, Table) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///home/me/work", "/home/me/work"},
      {"FILE://localhost/a%20b/%E4%BD%9C", "/a b/作"},
      {"file:///a?query#frag", "/a"},
      {"file://otherhost/a", std::nullopt},
      {"file:/a/b%20c", "/a/b c"},
      {"file:a", std::nullopt},
      {"file:", std::nullopt},
      {"file://", std::nullopt},
      {"https://example.com/a", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileUriPath(c.uri), c.path) << c.uri;
  }
}

// What a Windows host sends: a drive letter's path (RFC 8089's appendix E), a share's, or this
// machine's name; every separator comes back as the system's.
TEST(FileUriPath, WindowsTable) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///C:/Users/me/work", R"(C:\Users\me\work)"},
      {"file:///c|/a%20b/%E4%BD%9C", R"(c:\a b\作)"},
      {"file://localhost/Z:/tmp/x", R"(Z:\tmp\x)"},
      {"file:///Z:", R"(Z:\)"},
      {"file:///Z:/", R"(Z:\)"},
      {"file:///C:/a?query#frag", R"(C:\a)"},
      {"file://server/share/a", R"(\\server\share\a)"},
      {"file:///a/b", R"(\a\b)"},
      {"file:///C:a", R"(\C:a)"},
      {"file:///a%00b", std::nullopt},
      {"file:a", std::nullopt},
      {"https://example.com/a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileUriPath(c.uri, platform::PathStyle::kWindows), c.path) << c.uri;
  }
}

TEST(FileUri, Table) {
  struct Case {
    platform::PathStyle style;
    std::string path;
    std::string uri;
  };
  constexpr auto kPosix = platform::PathStyle::kPosix;
  constexpr auto kWindows = platform::PathStyle::kWindows;
  const Case cases[] = {
      {kPosix, "/home/me/a b.png", "file:///home/me/a%20b.png"},
      {kPosix, "/作/x~y_z-1.png", "file:///%E4%BD%9C/x~y_z-1.png"},
      {kPosix, "/a:b\\c", "file:///a%3Ab%5Cc"},
      {kWindows, R"(C:\a b\作.png)", "file:///C:/a%20b/%E4%BD%9C.png"},
      {kWindows, R"(Z:\tmp\x.png)", "file:///Z:/tmp/x.png"},
      {kWindows, R"(C:\a:b)", "file:///C:/a%3Ab"},
      {kWindows, R"(\\server\share\a.png)", "file://server/share/a.png"},
      {kWindows, R"(\\?\C:\a)", "file:///C:/a"},
      {kWindows, R"(\\?\UNC\server\share\a)", "file://server/share/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileUri(c.path, c.style), c.uri) << c.path;
    // And back, but for the long path's prefix, which names the same file.
    if (!c.path.starts_with(R"(\\?\)")) {
      EXPECT_EQ(fileUriPath(c.uri, c.style), c.path) << c.uri;
    }
  }
}

// root/ holds sub/ and links to inside and outside; outside/ and root-private/ are siblings of
// root/, the second with a name that begins with the root's.
class RootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = dir_.file("root");
    outside_ = dir_.file("outside");
    fs::create_directories(root_ + "/sub");
    fs::create_directories(outside_);
    fs::create_symlink(outside_, root_ + "/out");
    fs::create_symlink(root_ + "/sub", root_ + "/in");
    fs::create_symlink(outside_ + "/secret", root_ + "/leak");
    fs::create_directories(root_ + "-private");
    dir_.write("outside/secret", "s");
    dir_.write("root-private/secret", "s");
    dir_.write("root/sub/a.png", "a");
  }

  testing::TempDir dir_;
  std::string root_;
  std::string outside_;
};

TEST_F(RootsTest, LocateTable) {
  AllowedRoots roots = AllowedRoots::fromDirectories({root_});
  struct Case {
    std::string path;
    bool resolveLast;
    bool allowed;
    std::string name;  // of an allowed path
  };
  const Case cases[] = {
      {root_ + "/new.png", false, true, "new.png"},
      {root_ + "/sub/../sub/a.png", true, true, "a.png"},
      {root_ + "/in/b.png", false, true, "b.png"},
      {root_ + "/../outside/x.png", false, false, ""},
      {root_ + "/out/x.png", false, false, ""},
      {outside_ + "/x.png", false, false, ""},
      // A root is a directory, not a prefix of the path's text.
      {root_ + "-private/secret", true, false, ""},
      {root_ + "-private/x.png", false, false, ""},
      // A file to read is resolved whole: a link inside that leads outside is outside.
      {root_ + "/leak", true, false, ""},
      // A file to write keeps its own name: the link itself is what exists there.
      {root_ + "/leak", false, true, "leak"},
  };
  for (const Case& c : cases) {
    bool outside = false;
    auto place = roots.locate(c.path, c.resolveLast, outside);
    EXPECT_EQ(place.ok(), c.allowed) << c.path;
    EXPECT_EQ(outside, !c.allowed) << c.path;
    if (place.ok()) {
      EXPECT_EQ(place->name, c.name) << c.path;
    } else {
      EXPECT_EQ(place.error().text(), "路径 " + c.path +
                                          " 不在 MCP 主机允许的目录内（允许的目录：" +
                                          std::filesystem::canonical(root_).string() + "）");
    }
  }
}

TEST_F(RootsTest, TheDirectoryCheckedIsTheOneOpened) {
  AllowedRoots roots = AllowedRoots::fromDirectories({root_});
  bool outside = false;
  auto place = roots.locate(root_ + "/sub/new.png", false, outside);
  ASSERT_TRUE(place.ok());
  // The checked directory is swapped for a link to the outside: names resolved against the
  // descriptor still land inside.
  std::filesystem::rename(root_ + "/sub", root_ + "/moved");
  std::filesystem::create_symlink(outside_, root_ + "/sub");
  int fd = ::openat(place->dir.get(), place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/moved/new.png"));
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/new.png"));
}

TEST(AllowedRoots, NoneMeansNothingIsInside) {
  AllowedRoots roots = AllowedRoots::fromUris({"https://example.com/", "file:///no/such/dir"});
  EXPECT_EQ(roots.describe(), "（无）");
  bool outside = false;
  EXPECT_FALSE(roots.locate("/tmp/x", false, outside).ok());
  EXPECT_TRUE(outside);
}

}  // namespace
}  // namespace lvg::mcp
