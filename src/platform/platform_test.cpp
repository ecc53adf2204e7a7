#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <cstdlib>

#include "platform/win32.h"
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"
#endif

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "util/escape.h"

namespace lvg::platform {
namespace {

TEST(Platform, BuildTakesTheConfiguredPath) {
#if defined(_WIN32)
  EXPECT_EQ(path(), Path::kWindows);
  EXPECT_STREQ(pathName(), "windows");
  EXPECT_STREQ(randomCallName(), "BCryptGenRandom");
#elif defined(LVG_POSIX_PLATFORM)
  EXPECT_EQ(path(), Path::kPosix);
  EXPECT_STREQ(pathName(), "posix");
  // No search-only descriptor in glibc's POSIX set: the read-only one is taken.
  EXPECT_TRUE(directoryNeedsRead());
#elif defined(__linux__)
  EXPECT_EQ(path(), Path::kLinux);
  EXPECT_STREQ(pathName(), "linux");
  EXPECT_FALSE(directoryNeedsRead());
#endif
}

#if !defined(_WIN32)

using testing::TempDir;

TEST(Platform, OpenDirectoryServesTheAtCalls) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);
  dir.write("file", "x");
  struct Case {
    const char* name;
    int wantErrno;  // 0: a descriptor
  };
  const Case cases[] = {
      {"real", 0},
      {"link", 0},  // followed: an existing directory is used also behind a link
      {"file", ENOTDIR},
      {"missing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    Dir opened = openDirectory(dir.file(c.name));
    const int fd = opened.get();
    if (c.wantErrno != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.wantErrno);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    std::string entry = std::string("made-in-") + c.name;
    EXPECT_EQ(::mkdirat(fd, entry.c_str(), 0700), 0) << std::strerror(errno);
    struct stat st {};
    EXPECT_EQ(::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  struct stat st {};
  EXPECT_EQ(::stat(dir.file("real/made-in-link").c_str(), &st), 0);
}

// A stand-in for open(2) that refuses the flags of a chosen call, for openSearchOrRead.
struct OpenCalls {
  static inline std::vector<int> flags;
  static inline std::vector<int> errnos;  // per call: 0 opens, else the errno to fail with
  static int open(const char* dir, int f) {
    const size_t call = flags.size();
    flags.push_back(f);
    const int err = call < errnos.size() ? errnos[call] : 0;
    if (err != 0) {
      errno = err;
      return -1;
    }
    return ::open(dir, f);
  }
};

TEST(Platform, SearchOnlyDirectoryFallsBackOnlyWhenTheFlagIsUnknown) {
  TempDir dir;
  // A flag bit the stand-in treats as the search flag (Linux's open ignores it).
  constexpr int kSearch = 0x40000000;
  constexpr int kBase = O_DIRECTORY | O_CLOEXEC;
  struct Case {
    const char* what;
    std::vector<int> errnos;
    std::vector<int> wantFlags;
    int wantErrno;  // 0: a descriptor
  };
  const Case cases[] = {
      {"known flag", {0}, {kSearch | kBase}, 0},
      {"unknown flag: read-only instead", {EINVAL}, {kSearch | kBase, O_RDONLY | kBase}, 0},
      {"both refused", {EINVAL, EACCES}, {kSearch | kBase, O_RDONLY | kBase}, EACCES},
      {"no permission is the answer", {EACCES}, {kSearch | kBase}, EACCES},
      {"missing is the answer", {ENOENT}, {kSearch | kBase}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenCalls::flags.clear();
    OpenCalls::errnos = c.errnos;
    errno = 0;
    int fd = openSearchOrRead(dir.path().c_str(), kSearch, OpenCalls::open);
    EXPECT_EQ(OpenCalls::flags, c.wantFlags);
    if (c.wantErrno != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.wantErrno);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::mkdirat(fd, "made", 0700), 0) << std::strerror(errno);
    EXPECT_EQ(::unlinkat(fd, "made", AT_REMOVEDIR), 0);
    ::close(fd);
  }
}

#endif  // !_WIN32

TEST(Platform, RandomBytesFillTheWholeBuffer) {
  // More than one getentropy call's worth, and an odd size: every byte must be written.
  for (size_t len : {size_t{1}, size_t{30}, size_t{256}, size_t{257}, size_t{1000}}) {
    SCOPED_TRACE(len);
    std::vector<unsigned char> a(len + 64, 0);
    std::vector<unsigned char> b(len + 64, 0);
    ASSERT_TRUE(randomBytes(a.data(), len));
    ASSERT_TRUE(randomBytes(b.data(), len));
    if (len >= 30) {
      EXPECT_NE(std::memcmp(a.data(), b.data(), len), 0);
      // 16 zero bytes in a row from a random source: once in 2^128 tries.
      for (size_t at = 0; at + 16 <= len; at += 16) {
        EXPECT_NE(std::memcmp(a.data() + at, std::vector<unsigned char>(16, 0).data(), 16), 0)
            << "zero block at " << at;
      }
    }
    // Nothing written past the end.
    EXPECT_EQ(a[len], 0);
    EXPECT_EQ(a[len + 63], 0);
  }
}

#if !defined(_WIN32)

TEST(Platform, PipeIsCloseOnExecAndNonBlocking) {
  int fds[2] = {-1, -1};
  ASSERT_TRUE(nonBlockingPipe(fds)) << std::strerror(errno);
  for (int fd : fds) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Platform, ProtectMemoryTurnsCoreFilesOff) {
  // In a child: the test process keeps its own limits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    protectMemory();
    struct rlimit rl {};
    int bad = 0;
    if (::getrlimit(RLIMIT_CORE, &rl) != 0 || rl.rlim_cur != 0 || rl.rlim_max != 0) {
      bad |= 1;
    }
#if defined(__linux__)
    // Only the Linux path turns the dumpable flag off; the POSIX path must leave it alone.
    int want = path() == Path::kLinux ? 0 : 1;
    if (::prctl(PR_GET_DUMPABLE) != want) {
      bad |= 2;
    }
#endif
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: core limit not zero, 2: dumpable flag wrong";
}

TEST(Platform, WritebackHintLeavesTheFileAsWritten) {
  TempDir dir;
  std::string data(3 * 4096 + 17, 'w');
  std::string p = dir.write("f", data);
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  startWriteback(fd, 0, static_cast<int64_t>(data.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);  // the offset is not the hint's to move
  ::close(fd);
  EXPECT_EQ(testing::readFile(p), data);
}

TEST(Platform, LibraryNamesAreFoundOnThisSystem) {
  ASSERT_FALSE(curlLibraryNames().empty());
  DynamicLibrary curl(curlLibraryNames());
  EXPECT_TRUE(curl.ok()) << curl.why();
  EXPECT_EQ(curl.name(), curlLibraryNames()[0]);
#if !defined(__APPLE__)
  ASSERT_FALSE(cryptoLibraryNames().empty());
  DynamicLibrary crypto(cryptoLibraryNames());
  EXPECT_TRUE(crypto.ok()) << crypto.why();
#endif
}

TEST(DynamicLibrary, TakesTheFirstNameTheLoaderFinds) {
  const char* later[] = {"liblvg-no-such-library.so.7", curlLibraryNames()[0]};
  DynamicLibrary lib(later);
  ASSERT_TRUE(lib.ok()) << lib.why();
  EXPECT_EQ(lib.name(), curlLibraryNames()[0]);

  // A function a later version adds may be missing: the library stays usable.
  void (*optional)() = nullptr;
  lib.bindOptional("curl_lvg_no_such_function", optional);
  EXPECT_EQ(optional, nullptr);
  EXPECT_TRUE(lib.ok());
  // A required one makes it unusable, and says which.
  void (*required)() = nullptr;
  EXPECT_FALSE(lib.bind("curl_lvg_no_such_function", required));
  EXPECT_FALSE(lib.ok());
  EXPECT_NE(lib.why().find("curl_lvg_no_such_function"), std::string::npos) << lib.why();

  const char* none[] = {"liblvg-no-such-library.so.7", "liblvg-no-such-library.so.6"};
  DynamicLibrary missing(none);
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.name().empty());
  // The reason given is the one for the preferred name.
  EXPECT_NE(missing.why().find("liblvg-no-such-library.so.7"), std::string::npos) << missing.why();
}

#endif  // !_WIN32

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    size_t piece;  // fed in pieces of this size
    const char* want;
  };
  const Case cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), 4099,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Sha256 digest;
    std::string why;
    ASSERT_TRUE(digest.start(why)) << why;
    for (size_t at = 0; at < c.input.size(); at += c.piece) {
      ASSERT_TRUE(digest.update(c.input.data() + at, std::min(c.piece, c.input.size() - at)));
    }
    unsigned char md[Sha256::kSize];
    ASSERT_TRUE(digest.finish(md));
    EXPECT_EQ(util::hexLower(md, sizeof md), c.want);
  }
}

TEST(Sha256, ConstantTimeEqualComparesEveryByte) {
  struct Case {
    const char* a;
    const char* b;
    size_t len;
    bool want;
  };
  const Case cases[] = {
      {"abcdef", "abcdef", 6, true},
      {"abcdef", "abcdeg", 6, false},
      {"xbcdef", "abcdef", 6, false},
      {"abcdef", "abcxyz", 3, true},
      {"", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(constantTimeEqual(c.a, c.b, c.len), c.want);
  }
}

TEST(Sha256, DigestsInTurnKeepTheirOwnState) {
  // Two digests fed alternately, and one moved while half fed: each ends with its own input's.
  Sha256 abc;
  Sha256 empty;
  std::string why;
  ASSERT_TRUE(abc.start(why)) << why;
  ASSERT_TRUE(empty.start(why)) << why;
  ASSERT_TRUE(abc.update("a", 1));
  ASSERT_TRUE(empty.update("", 0));
  Sha256 moved(std::move(abc));
  ASSERT_TRUE(moved.update("bc", 2));
  unsigned char md[Sha256::kSize];
  ASSERT_TRUE(empty.finish(md));
  EXPECT_EQ(util::hexLower(md, sizeof md),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(moved.finish(md));
  EXPECT_EQ(util::hexLower(md, sizeof md),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

#if defined(_WIN32)

TEST(Platform, ConfigDirIsTheRoamingApplicationData) {
  std::string why;
  const std::string dir = userConfigDir(why);
  ASSERT_FALSE(dir.empty()) << why;
  EXPECT_TRUE(why.empty()) << why;
  // An absolute path: a drive or a share.
  EXPECT_GT(rootLength(dir, PathStyle::kWindows), 0u) << dir;
  // %APPDATA% names the same folder unless a policy moved it after the session started; the
  // folder's usual place otherwise.
  if (const wchar_t* appData = ::_wgetenv(L"APPDATA"); appData != nullptr && *appData != L'\0') {
    bool ok = false;
    EXPECT_EQ(dir, win32::narrow(appData, ok));
    EXPECT_TRUE(ok);
  } else {
    const std::string tail = "\\AppData\\Roaming";
    ASSERT_GE(dir.size(), tail.size()) << dir;
    EXPECT_EQ(dir.substr(dir.size() - tail.size()), tail) << dir;
  }
}

TEST(Platform, NoLibraryIsOpenedAtRunTime) {
  // libcurl is linked with the program and the digest is BCrypt's.
  EXPECT_TRUE(curlLibraryNames().empty());
  EXPECT_TRUE(cryptoLibraryNames().empty());
  DynamicLibrary none(curlLibraryNames());
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none.why().empty());
  // Not even a library every Windows has: nothing is looked up beside the program.
  const char* names[] = {"kernel32.dll"};
  DynamicLibrary kernel(names);
  EXPECT_FALSE(kernel.ok());
  EXPECT_TRUE(kernel.name().empty());
  EXPECT_NE(kernel.why().find("kernel32.dll"), std::string::npos) << kernel.why();
  void (*fn)() = nullptr;
  EXPECT_FALSE(kernel.bind("GetLastError", fn));
  EXPECT_EQ(fn, nullptr);
}

#endif  // _WIN32

}  // namespace
}  // namespace lvg::platform
