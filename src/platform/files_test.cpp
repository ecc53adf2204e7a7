// The POSIX side of files.h, on the file system the tests run on. The Windows side has its own
// tests (files_win32_test.cpp).
#if !defined(_WIN32)

#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace lvg::platform {
namespace {

using testing::readFile;
using testing::TempDir;

// A directory with one of each kind of entry, and the directory held open.
struct Entries {
  TempDir tmp;
  // Declared after tmp, so it is destroyed first: the handle is closed before the temporary
  // directory is removed.
  Dir dir;

  Entries() {
    // The content "old" lets the tests check that a refused create, link or rename left this file
    // as it was.
    tmp.write("file", "old", 0644);
    ::mkdir(tmp.file("sub").c_str(), 0755);
    ::symlink("file", tmp.file("link-to-file").c_str());
    ::symlink("sub", tmp.file("link-to-dir").c_str());
    ::symlink("missing", tmp.file("dangling").c_str());
    ::mkfifo(tmp.file("fifo").c_str(), 0600);
    dir = openDirectory(tmp.path());
  }
};

TEST(Files, CreateExclusiveRefusesEveryExistingNameAndMakesOwnerOnly) {
  Entries e;
  ASSERT_TRUE(e.dir) << std::strerror(errno);
  // The list includes a dangling link. With O_EXCL and O_NOFOLLOW, the create fails with EEXIST on
  // any existing name and never follows the link.
  for (const char* name : {"file", "sub", "link-to-file", "link-to-dir", "dangling", "fifo"}) {
    SCOPED_TRACE(name);
    // Cleared so that an EEXIST left by an earlier call cannot make the check pass.
    errno = 0;
    File f = createExclusive(e.dir, name, 0600);
    EXPECT_FALSE(f);
    EXPECT_EQ(errno, EEXIST);
  }
  // "dangling" names "missing", so this shows the refused create did not make the link's target.
  EXPECT_FALSE(::access(e.tmp.file("missing").c_str(), F_OK) == 0);  // not made through the link
  EXPECT_EQ(readFile(e.tmp.file("file")), "old");

  // With the umask at zero, the requested mode reaches the file unchanged, so 0644 reads back as
  // 0644 rather than a masked value.
  testing::ScopedUmask open(0);
  struct Case {
    DirRef at;
    std::string name;
    unsigned mode;
  };
  // These cover a name in the held directory, a whole path through the working directory
  // (AT_FDCWD), and a mode shared with group and others.
  const Case cases[] = {
      {e.dir, "new-held", 0600},
      {DirRef::workingDirectory(), e.tmp.file("new-path"), 0600},
      {e.dir, "new-shared", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = createExclusive(c.at, c.name, c.mode);
    ASSERT_TRUE(f) << std::strerror(errno);
    EXPECT_EQ(writeSome(f.get(), "abc", 3), 3);
    FileInfo info;
    ASSERT_EQ(statOpen(f.get(), info), 0);
    EXPECT_EQ(info.kind, FileKind::kRegular);
    EXPECT_EQ(info.mode, c.mode);
    // Of these cases, only 0600 is owner-only. The 0644 case has group and other read bits.
    EXPECT_EQ(info.ownerOnly(), c.mode == 0600);
    EXPECT_EQ(info.size, 3);
    // createExclusive passes O_CLOEXEC, so the descriptor must carry FD_CLOEXEC.
    EXPECT_NE(::fcntl(f.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(Files, StatTellsTheKindAndFollowsLinksOnlyWhenAsked) {
  Entries e;
  struct Case {
    const char* name;
    FileKind noFollow;
    FileKind follow;
  };
  const Case cases[] = {
      {"file", FileKind::kRegular, FileKind::kRegular},
      {"sub", FileKind::kDirectory, FileKind::kDirectory},
      {"link-to-file", FileKind::kLink, FileKind::kRegular},
      {"link-to-dir", FileKind::kLink, FileKind::kDirectory},
      {"fifo", FileKind::kFifo, FileKind::kFifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo info;
    // Without following, a link reports kLink. The followed lookup uses the whole path from the
    // working directory instead.
    ASSERT_EQ(statAt(e.dir, c.name, Follow::kNo, info), 0);
    EXPECT_EQ(info.kind, c.noFollow);
    ASSERT_EQ(statAt(DirRef::workingDirectory(), e.tmp.file(c.name), Follow::kYes, info), 0);
    EXPECT_EQ(info.kind, c.follow);
  }
  FileInfo info;
  // Following a dangling link fails with ENOENT, but the link itself can still be examined without
  // following.
  EXPECT_EQ(statAt(e.dir, "dangling", Follow::kYes, info), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(statAt(e.dir, "dangling", Follow::kNo, info), 0);
  EXPECT_EQ(info.kind, FileKind::kLink);

  // The identity: a name and the handle of what it names are the same file, a link is not.
  FileInfo viaName;
  FileInfo viaLink;
  FileInfo viaHandle;
  // "sub" by name and the opened "sub" must be one file. The link's own entry is a different file,
  // even though it leads there.
  ASSERT_EQ(statAt(e.dir, "sub", Follow::kNo, viaName), 0);
  ASSERT_EQ(statAt(e.dir, "link-to-dir", Follow::kNo, viaLink), 0);
  Dir sub = openDirectoryAt(e.dir, "sub", Follow::kNo);
  ASSERT_TRUE(sub);
  ASSERT_EQ(statOpen(sub.get(), viaHandle), 0);
  EXPECT_TRUE(viaName.sameFile(viaHandle));
  EXPECT_FALSE(viaLink.sameFile(viaHandle));
}

TEST(Files, OpeningWithoutFollowingRefusesALink) {
  Entries e;
  // A link opened as a directory without following it: ELOOP, or ENOTDIR (Linux) where the
  // system looks at the kind first.
  const int linkAsDir = ELOOP;
  struct Case {
    const char* name;
    int dirErrno;   // openDirectoryAt, Follow::kNo; 0: opened
    int fileErrno;  // openForReading with noFollow; 0: opened
  };
  // On this side a directory opens with O_RDONLY, so openForReading succeeds on "sub".
  const Case cases[] = {
      {"sub", 0, 0},  // a directory opens for reading too
      {"file", ENOTDIR, 0},
      {"link-to-dir", linkAsDir, ELOOP},
      {"link-to-file", linkAsDir, ELOOP},
      {"missing", ENOENT, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    Dir d = openDirectoryAt(e.dir, c.name, Follow::kNo);
    EXPECT_EQ(static_cast<bool>(d), c.dirErrno == 0);
    // Only the two link cases carry linkAsDir, so the looser check applies to them alone.
    if (c.dirErrno == linkAsDir) {
      EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
    } else if (c.dirErrno != 0) {
      EXPECT_EQ(errno, c.dirErrno);
    }
    errno = 0;
    File f = openForReading(e.dir, c.name, {.noFollow = true, .nonBlocking = true});
    EXPECT_EQ(static_cast<bool>(f), c.fileErrno == 0);
    if (c.fileErrno != 0) {
      EXPECT_EQ(errno, c.fileErrno);
    }
  }
  // Followed, the links lead to what they name.
  EXPECT_TRUE(openDirectoryAt(e.dir, "link-to-dir", Follow::kYes));
  // Default options follow the link. readSome then returns the 3 bytes of "old" even though the
  // buffer holds 8.
  File f = openForReading(e.dir, "link-to-file", {});
  ASSERT_TRUE(f);
  char buf[8];
  EXPECT_EQ(readSome(f.get(), buf, sizeof buf), 3);
}

TEST(Files, LinkNeverReplacesAndRenameAlwaysDoes) {
  Entries e;
  e.tmp.write("new", "new");
  // linkat is called with no flags, so it does not follow a dangling link: the name is taken and
  // the call fails with EEXIST.
  for (const char* taken : {"file", "sub", "dangling", "link-to-file"}) {
    SCOPED_TRACE(taken);
    errno = 0;
    EXPECT_EQ(linkNoReplace(e.dir, "new", e.dir, taken), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(readFile(e.tmp.file("file")), "old");
  EXPECT_FALSE(::access(e.tmp.file("missing").c_str(), F_OK) == 0);

  // A free name: the same file under both names, from a held directory and from paths.
  ASSERT_EQ(linkNoReplace(e.dir, "new", e.dir, "second"), 0) << std::strerror(errno);
  // This is the same call with whole paths relative to AT_FDCWD instead of the held directory.
  ASSERT_EQ(linkNoReplace(DirRef::workingDirectory(), e.tmp.file("new"), DirRef::workingDirectory(),
                          e.tmp.file("third")),
            0);
  FileInfo a;
  FileInfo b;
  FileInfo c;
  ASSERT_EQ(statAt(e.dir, "new", Follow::kNo, a), 0);
  ASSERT_EQ(statAt(e.dir, "second", Follow::kNo, b), 0);
  ASSERT_EQ(statAt(e.dir, "third", Follow::kNo, c), 0);
  // After the two links, "new", "second" and "third" are all the same file.
  EXPECT_TRUE(a.sameFile(b));
  EXPECT_TRUE(a.sameFile(c));

  // Rename replaces the file that has the name, and the old name is gone.
  ASSERT_EQ(renameReplace(e.dir, "new", e.dir, "file"), 0) << std::strerror(errno);
  EXPECT_EQ(readFile(e.tmp.file("file")), "new");
  EXPECT_FALSE(::access(e.tmp.file("new").c_str(), F_OK) == 0);
  // A directory in the way is not replaced by a file.
  EXPECT_EQ(renameReplace(e.dir, "second", e.dir, "sub"), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST(Files, RemovingALinkLeavesWhatItNames) {
  Entries e;
  // unlinkat on a link removes only the link entry; the file or directory it names stays.
  ASSERT_EQ(removeFile(e.dir, "link-to-file"), 0);
  ASSERT_EQ(removeFile(e.dir, "link-to-dir"), 0);
  EXPECT_EQ(readFile(e.tmp.file("file")), "old");
  FileInfo info;
  EXPECT_EQ(statAt(e.dir, "sub", Follow::kNo, info), 0);
  // Without AT_REMOVEDIR, unlinkat refuses a directory.
  EXPECT_EQ(removeFile(e.dir, "sub"), -1);  // a directory is not a file
  EXPECT_EQ(removeDirectory(e.dir, "sub"), 0);
  // After removeDirectory, the name is gone and stat reports ENOENT.
  EXPECT_EQ(statAt(e.dir, "sub", Follow::kNo, info), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Files, OwnerOnlyIsReadBackFromTheFile) {
  TempDir tmp;
  // With the umask cleared, the 0755 and 0644 modes requested below arrive unmasked, matching each
  // case's "before".
  testing::ScopedUmask open(0);
  Dir dir = openDirectory(tmp.path());
  ASSERT_EQ(makeDirectory(dir, "d", 0755), 0);
  File f = createExclusive(dir, "f", 0644);
  Dir d = openDirectoryAt(dir, "d", Follow::kNo);
  ASSERT_TRUE(f);
  ASSERT_TRUE(d);
  struct Case {
    const char* what;
    NativeHandle h;
    unsigned before;
    unsigned asked;
  };
  const Case cases[] = {
      {"file", f.get(), 0644, 0600},
      {"directory", d.get(), 0755, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileInfo info;
    ASSERT_EQ(statOpen(c.h, info), 0);
    EXPECT_EQ(info.mode, c.before);
    EXPECT_FALSE(info.ownerOnly());
    // restrictToOwner hands the mode to fchmod, so the file or directory then reads back exactly
    // that mode.
    ASSERT_EQ(restrictToOwner(c.h, c.asked), 0);
    ASSERT_EQ(statOpen(c.h, info), 0);
    EXPECT_EQ(info.mode, c.asked);
    EXPECT_TRUE(info.ownerOnly());
    // One bit for the group is enough to be refused.
    ASSERT_EQ(::fchmod(c.h, c.asked | 040), 0);
    ASSERT_EQ(statOpen(c.h, info), 0);
    EXPECT_FALSE(info.ownerOnly());
  }
}

TEST(Files, ParentOfADirectoryAndOfTheTop) {
  Entries e;
  Dir sub = openDirectoryAt(e.dir, "sub", Follow::kNo);
  ASSERT_TRUE(sub);
  Dir root = openDirectory("/");
  ASSERT_TRUE(root);
  struct Case {
    const char* what;
    DirRef from;
    DirRef want;
  };
  const Case cases[] = {
      {"a directory", sub, e.dir},
      {"the top", root, root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // openParent opens ".." relative to the given handle, without building a path.
    Dir up = openParent(c.from);
    ASSERT_TRUE(up) << std::strerror(errno);
    FileInfo got;
    FileInfo want;
    ASSERT_EQ(statOpen(up.get(), got), 0);
    ASSERT_EQ(statOpen(c.want.get(), want), 0);
    EXPECT_EQ(got.kind, FileKind::kDirectory);
    EXPECT_TRUE(got.sameFile(want));
  }
}

TEST(Files, AnyNameLooksAtEveryEntryOnce) {
  Entries e;
  int seen = 0;
  EXPECT_FALSE(anyName(e.tmp.path(), [&seen](const std::string&) {
    ++seen;
    return false;
  }));
  // The six entries made by Entries, plus "." and "..", give 8 names.
  EXPECT_EQ(seen, 8);  // six entries, "." and ".."
  EXPECT_TRUE(anyName(e.tmp.path(), [](const std::string& n) { return n == "dangling"; }));
  // opendir fails on a missing path, so the result is false even though match would accept any
  // name.
  EXPECT_FALSE(anyName(e.tmp.file("missing"), [](const std::string&) { return true; }));
  // A regular file cannot be opened as a directory stream, so this also returns false.
  EXPECT_FALSE(anyName(e.tmp.file("file"), [](const std::string&) { return true; }));
}

TEST(Files, ResolvePathFollowsEveryLink) {
  Entries e;
  std::string real;
  // The temporary path may itself pass through links, so the expected value is resolved the same
  // way.
  ASSERT_TRUE(resolvePath(e.tmp.path(), real));
  std::string viaLink;
  // "link-to-dir" leads to "sub", ".." from there is the temporary directory, and "link-to-file"
  // leads to "file".
  ASSERT_TRUE(resolvePath(e.tmp.file("link-to-dir") + "/../link-to-file", viaLink));
  EXPECT_EQ(viaLink, real + "/file");
  std::string none = "unchanged";
  errno = 0;
  EXPECT_FALSE(resolvePath(e.tmp.file("dangling"), none));
  EXPECT_EQ(errno, ENOENT);
  // realpath failed, so resolvePath returned before assigning, leaving the output string
  // untouched.
  EXPECT_EQ(none, "unchanged");
}

}  // namespace
}  // namespace lvg::platform

#endif  // !_WIN32
