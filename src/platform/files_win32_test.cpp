// The Windows side of files.h: access lists read from descriptors built from SDDL, reparse
// points, linking and renaming, names in Chinese through UTF-16. Run under Wine on Linux, where
// some of it cannot be shown (each such test says why it skips).
#if defined(_WIN32)

// clang-format off: <windows.h> must come before the headers that build on it.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/win32.h"

namespace lvg::platform {
namespace {

// Under Wine, which cannot open the symbolic links it makes.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A scratch directory with a Chinese name, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    path_ = std::filesystem::path(base) / (L"lvg-测试-" + std::to_wstring(::GetCurrentProcessId()) +
                                           L"-" + std::to_wstring(::GetTickCount64()));
    std::filesystem::create_directory(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path() const { return utf8(path_); }
  std::string file(const std::string& name) const { return path() + "\\" + name; }

 private:
  std::filesystem::path path_;
};

std::string readAll(DirRef at, const std::string& name) {
  File f = openForReading(at, name, {});
  std::string out;
  char buf[256];
  for (ptrdiff_t n; f && (n = readSome(f.get(), buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void writeNew(DirRef at, const std::string& name, const std::string& content) {
  File f = createExclusive(at, name, 0644);
  ASSERT_TRUE(f) << name << ": errno " << errno;
  ASSERT_EQ(writeSome(f.get(), content.data(), content.size()),
            static_cast<ptrdiff_t>(content.size()));
}

TEST(FilesWin32, AccessListsBuiltFromSddl) {
  const std::wstring user = L"S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::wstring other = L"S-1-5-21-1004336348-1177238915-682003330-1002";
  struct Case {
    const wchar_t* what;
    std::wstring sddl;
    bool ownerOnly;
  };
  const Case cases[] = {
      {L"the user alone", L"D:P(A;;FA;;;" + user + L")", true},
      {L"with SYSTEM and Administrators", L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)(A;;FA;;;BA)",
       true},
      {L"not protected, same entries", L"D:(A;;FA;;;" + user + L")(A;;FA;;;SY)", true},
      {L"an empty list: nobody", L"D:P", true},
      {L"anyone denied", L"D:P(D;;FA;;;WD)(A;;FA;;;" + user + L")", true},
      {L"inherited only by what is made inside", L"D:P(A;;FA;;;" + user + L")(A;OICIIO;FA;;;CO)",
       true},
      {L"Everyone may read", L"D:P(A;;FA;;;" + user + L")(A;;FR;;;WD)", false},
      {L"Users may read", L"D:P(A;;FA;;;" + user + L")(A;;FR;;;BU)", false},
      {L"Authenticated Users may read", L"D:P(A;;FA;;;" + user + L")(A;;FR;;;AU)", false},
      {L"another account", L"D:P(A;;FA;;;" + user + L")(A;;FA;;;" + other + L")", false},
      {L"another account alone", L"D:P(A;;FA;;;" + other + L")", false},
      {L"no list at all", L"O:BA", false},
  };
  PSID userSid = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(user.c_str(), &userSid));
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.what));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << ::GetLastError();
    EXPECT_EQ(win32::allowsOnlyOwner(sd, userSid), c.ownerOnly);
    ::LocalFree(sd);
  }
  // A null list allows everyone. Built by hand, not from "D:NO_ACCESS_CONTROL": Wine's SDDL
  // parser makes that an empty list (nobody).
  SECURITY_DESCRIPTOR nullList;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&nullList, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&nullList, TRUE, nullptr, FALSE));
  EXPECT_FALSE(win32::allowsOnlyOwner(&nullList, userSid)) << "a null list";
  ::LocalFree(userSid);
}

TEST(FilesWin32, TextCrossesToUtf16AndBack) {
  bool ok = false;
  EXPECT_EQ(win32::widen("配置/客户端.json", ok), L"配置/客户端.json");
  EXPECT_TRUE(ok);
  EXPECT_EQ(win32::narrow(L"下载\\作品.png", ok), "下载\\作品.png");
  EXPECT_TRUE(ok);
  win32::widen("\xff\xfe", ok);
  EXPECT_FALSE(ok);
  const wchar_t loneSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
  win32::narrow(loneSurrogate, ok);
  EXPECT_FALSE(ok);
}

TEST(FilesWin32, ErrorsReadAsOnPosix) {
  struct Case {
    DWORD error;
    int want;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},    {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_FILE_EXISTS, EEXIST},       {ERROR_ALREADY_EXISTS, EEXIST},
      {ERROR_ACCESS_DENIED, EACCES},     {ERROR_DIRECTORY, ENOTDIR},
      {ERROR_DISK_FULL, ENOSPC},         {ERROR_NOT_SAME_DEVICE, EXDEV},
      {ERROR_INVALID_FUNCTION, ENOTSUP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::errnoFor(c.error), c.want) << c.error;
  }
}

TEST(FilesWin32, ChineseNamesCreateLinkAndRenameInAHeldDirectory) {
  ScratchDir scratch;
  Dir dir = openDirectory(scratch.path());
  ASSERT_TRUE(dir) << errno;
  writeNew(dir, "旧.txt", "旧");
  writeNew(dir, "新.txt", "新");

  // Create-exclusive refuses an existing name.
  errno = 0;
  EXPECT_FALSE(createExclusive(dir, "旧.txt", 0600));
  EXPECT_EQ(errno, EEXIST);

  // Link-without-replace refuses an existing name, also one differing only in letter case.
  writeNew(dir, "Photo.png", "p");
  for (const char* taken : {"旧.txt", "photo.png"}) {
    SCOPED_TRACE(taken);
    errno = 0;
    EXPECT_EQ(linkNoReplace(dir, "新.txt", dir, taken), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(readAll(dir, "旧.txt"), "旧");
  ASSERT_EQ(linkNoReplace(dir, "新.txt", dir, "链接.txt"), 0) << errno;
  FileInfo a;
  FileInfo b;
  ASSERT_EQ(statAt(dir, "新.txt", Follow::kNo, a), 0);
  ASSERT_EQ(statAt(dir, "链接.txt", Follow::kNo, b), 0);
  EXPECT_TRUE(a.sameFile(b));

  // Rename-with-replace replaces, relative to the handle and by path.
  ASSERT_EQ(renameReplace(dir, "新.txt", dir, "旧.txt"), 0) << errno;
  EXPECT_EQ(readAll(dir, "旧.txt"), "新");
  FileInfo gone;
  EXPECT_EQ(statAt(dir, "新.txt", Follow::kNo, gone), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(renameReplace(DirRef::workingDirectory(), scratch.file("链接.txt"),
                          DirRef::workingDirectory(), scratch.file("Photo.png")),
            0);
  EXPECT_EQ(readAll(dir, "Photo.png"), "新");

  // Removal, then the name is free again.
  ASSERT_EQ(removeFile(dir, "Photo.png"), 0);
  EXPECT_TRUE(createExclusive(dir, "Photo.png", 0600));
}

TEST(FilesWin32, AReparsePointIsALink) {
  ScratchDir scratch;
  Dir dir = openDirectory(scratch.path());
  ASSERT_TRUE(dir);
  ASSERT_EQ(makeDirectory(dir, "目录", 0700), 0);
  bool ok = false;
  const std::wstring link = win32::widen(scratch.file("链接"), ok);
  const std::wstring target = win32::widen(scratch.file("目录"), ok);
  if (!::CreateSymbolicLinkW(
          link.c_str(), target.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link could be made here (developer mode off, no privilege): "
                 << ::GetLastError();
  }
  FileInfo info;
  const int looked = statAt(dir, "链接", Follow::kNo, info);
  if (looked != 0 && underWine()) {
    GTEST_SKIP() << "Wine makes the symbolic link but cannot open or look at it (errno " << errno
                 << ")";
  }
  ASSERT_EQ(looked, 0);
  EXPECT_EQ(info.kind, FileKind::kLink);
  ASSERT_EQ(statAt(dir, "链接", Follow::kYes, info), 0);
  EXPECT_EQ(info.kind, FileKind::kDirectory);
  errno = 0;
  EXPECT_FALSE(openDirectoryAt(dir, "链接", Follow::kNo));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(openDirectoryAt(dir, "链接", Follow::kYes));
  std::string resolved;
  ASSERT_TRUE(resolvePath(scratch.file("链接"), resolved));
  std::string real;
  ASSERT_TRUE(resolvePath(scratch.file("目录"), real));
  EXPECT_EQ(resolved, real);
  // Removing the link leaves the directory.
  ASSERT_EQ(removeDirectory(dir, "链接"), 0);
  EXPECT_EQ(statAt(dir, "目录", Follow::kNo, info), 0);
}

// Also under Wine, which keeps mode bits for access lists: the list set by restrictToOwner
// reads back as the user's alone, and one letting everyone in does not.
TEST(FilesWin32, OwnerOnlyIsReadBackFromTheAccessList) {
  ScratchDir scratch;
  Dir dir = openDirectory(scratch.path());
  ASSERT_TRUE(dir);
  File shared = createExclusive(dir, "共享.json", 0644);
  File own = createExclusive(dir, "私有.json", 0600);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(own);
  FileInfo info;
  ASSERT_EQ(statOpen(own.get(), info), 0);
  EXPECT_TRUE(info.ownerOnly());
  EXPECT_EQ(info.mode, 0600u);
  // Everyone let in: no longer owner-only, whatever the folder's list gave the file.
  PSECURITY_DESCRIPTOR everyone = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(everyone, &present, &acl, &defaulted));
  ASSERT_EQ(::SetSecurityInfo(shared.get(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(everyone);
  ASSERT_EQ(statOpen(shared.get(), info), 0);
  EXPECT_FALSE(info.ownerOnly());
  EXPECT_EQ(info.mode, 0666u);
  ASSERT_EQ(restrictToOwner(shared.get(), 0600), 0);
  ASSERT_EQ(statOpen(shared.get(), info), 0);
  EXPECT_TRUE(info.ownerOnly());
}

}  // namespace
}  // namespace lvg::platform

#endif  // _WIN32
