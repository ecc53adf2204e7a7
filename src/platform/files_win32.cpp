// The Windows side of files.h. Names are UTF-8 inside the client and UTF-16 at every call. A
// name relative to a directory held open goes through NtCreateFile and NtSetInformationFile
// with that directory as the root (the Win32 calls know only whole paths); a name in the
// working directory through the Win32 calls (CreateFileW, CreateHardLinkW, MoveFileExW). Links
// are reparse points of every kind: a symbolic link, a junction, a mount point all lead
// elsewhere. Owner-only is a protected access list granting the current user, SYSTEM and
// Administrators.
#if defined(_WIN32)

// clang-format off: <windows.h> must come before the headers that build on it.
#include <aclapi.h>
#include <windows.h>
#include <winternl.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/win32.h"

namespace lvg::platform {

namespace win32 {

std::wstring widen(std::string_view utf8, bool& ok) {
  ok = true;
  if (utf8.empty()) {
    return {};
  }
  const int len = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) {
    ok = false;
    return {};
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16, bool& ok) {
  ok = true;
  if (utf16.empty()) {
    return {};
  }
  const int len = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) {
    ok = false;
    return {};
  }
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, out.data(), n, nullptr,
                        nullptr);
  return out;
}

int errnoFor(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NO_UNICODE_TRANSLATION:
      return EINVAL;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

}  // namespace win32

namespace {

using win32::widen;

// The failure of a Win32 call, as errno.
int failed(DWORD error = ::GetLastError()) {
  errno = win32::errnoFor(error);
  return -1;
}

int failedNt(NTSTATUS status) { return failed(::RtlNtStatusToDosError(status)); }

// A handle that is closed on every way out.
struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Owned = std::unique_ptr<void, HandleCloser>;

// The name for a call relative to a directory handle: one element or several, separators as
// the system spells them.
std::wstring relativeName(const std::string& name, bool& ok) {
  if (name == ".") {
    // The held directory itself: an empty name reopens the root handle.
    ok = true;
    return {};
  }
  std::wstring wide = widen(name, ok);
  for (wchar_t& c : wide) {
    c = c == L'/' ? L'\\' : c;
  }
  return wide;
}

// What is asked of one open: the access, whether the name must be new, and how a reparse
// point in the last element is treated.
struct OpenRequest {
  ACCESS_MASK access = 0;
  bool create = false;  // fails on any existing name, a link included
  bool directory = false;
  bool nonDirectory = false;
  // false: a reparse point in the last element is opened as itself (FILE_OPEN_REPARSE_POINT).
  bool followLink = true;
  // Such a reparse point is refused (ELOOP): the open must not lead elsewhere.
  bool refuseLink = false;
  PSECURITY_DESCRIPTOR security = nullptr;  // for a new file: nullptr inherits
};

// Opens `name` in `at`. Sets errno and returns nullptr on failure.
HANDLE openAt(DirRef at, const std::string& name, const OpenRequest& req) {
  bool ok = false;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (at.isWorkingDirectory()) {
    std::wstring path = widen(name, ok);
    if (!ok) {
      failed(ERROR_NO_UNICODE_TRANSLATION);
      return nullptr;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, req.security, FALSE};
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // also opens directories
    if (!req.followLink) {
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    DWORD attributes = req.create ? FILE_ATTRIBUTE_NORMAL : 0;
    HANDLE h = ::CreateFileW(path.c_str(), req.access | SYNCHRONIZE, share, &sa,
                             req.create ? CREATE_NEW : OPEN_EXISTING, flags | attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      failed();
      return nullptr;
    }
    return h;
  }
  std::wstring wide = relativeName(name, ok);
  if (!ok) {
    failed(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  if (wide.size() * sizeof(wchar_t) > 0xFFFE) {
    failed(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  UNICODE_STRING us;
  us.Buffer = wide.data();
  us.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, static_cast<HANDLE>(at.get()),
                             req.security);
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
  if (req.directory) {
    options |= FILE_DIRECTORY_FILE;
  }
  if (req.nonDirectory) {
    options |= FILE_NON_DIRECTORY_FILE;
  }
  if (!req.followLink) {
    options |= FILE_OPEN_REPARSE_POINT;
  }
  IO_STATUS_BLOCK io = {};
  HANDLE h = nullptr;
  NTSTATUS status = ::NtCreateFile(&h, req.access | SYNCHRONIZE, &oa, &io, nullptr,
                                   req.create ? FILE_ATTRIBUTE_NORMAL : 0, share,
                                   req.create ? FILE_CREATE : FILE_OPEN, options, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    failedNt(status);
    return nullptr;
  }
  return h;
}

// The attributes and the reparse tag of an open file.
bool attributesOf(HANDLE h, FILE_ATTRIBUTE_TAG_INFO& tag) {
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0;
}

// Refuses a reparse point opened in place of a name that must not lead elsewhere, and a
// directory where a file was asked (or the other way round, on the Win32 path, which opens
// both alike).
bool checkOpened(HANDLE h, const OpenRequest& req) {
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!attributesOf(h, tag)) {
    failed();
    return false;
  }
  if (req.refuseLink && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    errno = ELOOP;
    return false;
  }
  const bool isDirectory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (req.directory && !isDirectory) {
    errno = ENOTDIR;
    return false;
  }
  if (req.nonDirectory && isDirectory) {
    errno = EISDIR;
    return false;
  }
  return true;
}

// openAt, then checkOpened: nullptr with errno when either fails.
HANDLE openChecked(DirRef at, const std::string& name, const OpenRequest& req) {
  HANDLE h = openAt(at, name, req);
  if (h != nullptr && !req.create && !checkOpened(h, req)) {
    const int err = errno;
    ::CloseHandle(h);
    errno = err;
    return nullptr;
  }
  return h;
}

// The well-known accounts that keep their access to an owner-only file: they can read any
// file anyway.
struct Sid {
  alignas(SID) unsigned char bytes[SECURITY_MAX_SID_SIZE] = {};
  PSID get() { return bytes; }
};

bool wellKnown(WELL_KNOWN_SID_TYPE type, Sid& sid) {
  DWORD size = sizeof sid.bytes;
  return ::CreateWellKnownSid(type, nullptr, sid.get(), &size) != 0;
}

// The current user's SID (the token's user, whatever its impersonation), copied into `sid`.
bool currentUser(Sid& sid) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  Owned owned(token);
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD got = 0;
  if (!::GetTokenInformation(token, TokenUser, buf, sizeof buf, &got)) {
    return false;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf);
  return ::CopySid(sizeof sid.bytes, sid.get(), user->User.Sid) != 0;
}

// An access list granting full access to the current user, SYSTEM and Administrators, and
// inherited by what is made inside a directory.
struct OwnerOnlyAcl {
  Sid user;
  Sid system;
  Sid admins;
  std::vector<unsigned char> bytes;

  bool build(bool directory) {
    if (!currentUser(user) || !wellKnown(WinLocalSystemSid, system) ||
        !wellKnown(WinBuiltinAdministratorsSid, admins)) {
      return false;
    }
    PSID sids[] = {user.get(), system.get(), admins.get()};
    DWORD size = sizeof(ACL);
    for (PSID sid : sids) {
      size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    }
    bytes.assign(size, 0);
    PACL acl = get();
    if (!::InitializeAcl(acl, size, ACL_REVISION)) {
      return false;
    }
    const DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    for (PSID sid : sids) {
      if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid)) {
        return false;
      }
    }
    return true;
  }
  PACL get() { return reinterpret_cast<PACL>(bytes.data()); }
};

// A security descriptor for a new owner-only file, with its protected access list.
struct OwnerOnlyDescriptor {
  OwnerOnlyAcl acl;
  SECURITY_DESCRIPTOR sd = {};

  bool build(bool directory) {
    return acl.build(directory) &&
           ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&sd, TRUE, acl.get(), FALSE) &&
           ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
};

// The permission bits that stand for the access list of `h`: see FileInfo::mode.
unsigned modeOf(HANDLE h, bool directory, bool readOnly) {
  const unsigned ownerOnly = directory ? 0700 : (readOnly ? 0400 : 0600);
  const unsigned everyone = directory ? 0777 : (readOnly ? 0444 : 0666);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS) {
    // An access list that cannot be read cannot be shown to be owner-only.
    return everyone;
  }
  Sid user;
  const bool only = currentUser(user) && win32::allowsOnlyOwner(sd, user.get());
  ::LocalFree(sd);
  return only ? ownerOnly : everyone;
}

}  // namespace

namespace win32 {

bool allowsOnlyOwner(void* securityDescriptor, void* userSid) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(securityDescriptor, &present, &acl, &defaulted)) {
    return false;
  }
  // No access list at all, or a null one, lets everyone in.
  if (!present || acl == nullptr) {
    return false;
  }
  Sid system;
  Sid admins;
  if (!wellKnown(WinLocalSystemSid, system) || !wellKnown(WinBuiltinAdministratorsSid, admins)) {
    return false;
  }
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) {
      return false;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // An entry only for what is made inside does not apply to this file.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    PSID sid = nullptr;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_ALARM_ACE_TYPE:
      case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
        continue;  // takes access away, or grants none
      case ACCESS_ALLOWED_ACE_TYPE:
        sid = &static_cast<ACCESS_ALLOWED_ACE*>(raw)->SidStart;
        break;
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        sid = &static_cast<ACCESS_ALLOWED_CALLBACK_ACE*>(raw)->SidStart;
        break;
      default:
        // An allowing entry of a kind not read here (object entries) may allow anyone.
        return false;
    }
    if (static_cast<const ACCESS_ALLOWED_ACE*>(raw)->Mask == 0) {
      continue;
    }
    if (!::EqualSid(sid, userSid) && !::EqualSid(sid, system.get()) &&
        !::EqualSid(sid, admins.get())) {
      return false;
    }
  }
  return true;
}

}  // namespace win32

int closeHandle(NativeHandle h) { return ::CloseHandle(h) ? 0 : win32::errnoFor(::GetLastError()); }

DirRef DirRef::workingDirectory() { return DirRef(nullptr, true); }

Dir openDirectory(const std::string& path) {
  OpenRequest req;
  req.access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
  req.directory = true;
  return Dir(openChecked(DirRef::workingDirectory(), path, req));
}

bool directoryNeedsRead() { return false; }

Dir openDirectoryAt(DirRef at, const std::string& name, Follow follow) {
  OpenRequest req;
  // The access to flush the directory and to set its access list, where the user has it.
  req.access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL |
               WRITE_DAC | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
  req.directory = true;
  req.followLink = follow == Follow::kYes;
  req.refuseLink = !req.followLink;
  HANDLE h = openChecked(at, name, req);
  if (h == nullptr && errno == EACCES) {
    req.access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
    h = openChecked(at, name, req);
  }
  return Dir(h);
}

int makeDirectory(DirRef at, const std::string& name, unsigned mode) {
  (void)mode;  // the directory inherits its parent's access list; callers tighten it after
  if (at.isWorkingDirectory()) {
    bool ok = false;
    std::wstring path = widen(name, ok);
    if (!ok) {
      return failed(ERROR_NO_UNICODE_TRANSLATION);
    }
    return ::CreateDirectoryW(path.c_str(), nullptr) ? 0 : failed();
  }
  OpenRequest req;
  req.access = FILE_LIST_DIRECTORY;
  req.create = true;
  req.directory = true;
  HANDLE h = openAt(at, name, req);
  if (h == nullptr) {
    return -1;
  }
  ::CloseHandle(h);
  return 0;
}

File createExclusive(DirRef at, const std::string& name, unsigned mode) {
  OpenRequest req;
  req.access = GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE | FILE_READ_ATTRIBUTES;
  req.create = true;
  req.nonDirectory = true;
  OwnerOnlyDescriptor ownerOnly;
  if ((mode & 077) == 0) {
    if (!ownerOnly.build(false)) {
      failed();
      return File();
    }
    req.security = &ownerOnly.sd;
  }
  return File(openAt(at, name, req));
}

File openForReading(DirRef at, const std::string& name, ReadOptions options) {
  // Reads of a file never wait on Windows, and there is no controlling terminal: nonBlocking
  // and noControllingTerminal have nothing to change here.
  OpenRequest req;
  req.access = GENERIC_READ;
  req.followLink = !options.noFollow;
  req.refuseLink = options.noFollow;
  HANDLE h = openChecked(at, name, req);
  return File(h);
}

namespace {

// Sets a link or rename record (FILE_LINK_INFORMATION and FILE_RENAME_INFORMATION share their
// layout) on the open `h`: the new name `to` in `toDir`.
int setNameInformation(HANDLE h, DirRef toDir, const std::string& to, bool replace,
                       FILE_INFORMATION_CLASS what) {
  bool ok = false;
  std::wstring wide = relativeName(to, ok);
  if (!ok) {
    return failed(ERROR_NO_UNICODE_TRANSLATION);
  }
  const size_t bytes = wide.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(offsetof(FILE_LINK_INFORMATION, FileName) + bytes);
  auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buf.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = static_cast<HANDLE>(toDir.get());
  info->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(info->FileName, wide.data(), bytes);
  IO_STATUS_BLOCK io = {};
  NTSTATUS status = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), what);
  return NT_SUCCESS(status) ? 0 : failedNt(status);
}

}  // namespace

int linkNoReplace(DirRef fromDir, const std::string& from, DirRef toDir, const std::string& to) {
  if (fromDir.isWorkingDirectory() && toDir.isWorkingDirectory()) {
    bool okFrom = false;
    bool okTo = false;
    std::wstring existing = widen(from, okFrom);
    std::wstring made = widen(to, okTo);
    if (!okFrom || !okTo) {
      return failed(ERROR_NO_UNICODE_TRANSLATION);
    }
    // CreateHardLinkW refuses an existing name, also one that differs only in letter case.
    return ::CreateHardLinkW(made.c_str(), existing.c_str(), nullptr) ? 0 : failed();
  }
  OpenRequest req;
  req.access = FILE_WRITE_ATTRIBUTES;
  req.nonDirectory = true;
  req.followLink = false;
  Owned source(openChecked(fromDir, from, req));
  if (!source) {
    return -1;
  }
  if (toDir.isWorkingDirectory()) {
    // A root of null takes a whole NT path, which a name in the working directory is not.
    errno = EINVAL;
    return -1;
  }
  return setNameInformation(source.get(), toDir, to, false, FileLinkInformation);
}

int renameReplace(DirRef fromDir, const std::string& from, DirRef toDir, const std::string& to) {
  if (fromDir.isWorkingDirectory() && toDir.isWorkingDirectory()) {
    bool okFrom = false;
    bool okTo = false;
    std::wstring oldName = widen(from, okFrom);
    std::wstring newName = widen(to, okTo);
    if (!okFrom || !okTo) {
      return failed(ERROR_NO_UNICODE_TRANSLATION);
    }
    return ::MoveFileExW(oldName.c_str(), newName.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : failed();
  }
  if (toDir.isWorkingDirectory()) {
    errno = EINVAL;
    return -1;
  }
  OpenRequest req;
  req.access = DELETE;
  req.followLink = false;
  Owned source(openChecked(fromDir, from, req));
  if (!source) {
    return -1;
  }
  return setNameInformation(source.get(), toDir, to, true, FileRenameInformation);
}

bool anyName(const std::string& path, const std::function<bool(const std::string&)>& match) {
  bool ok = false;
  std::wstring pattern = widen(path, ok);
  if (!ok) {
    errno = EINVAL;
    return false;
  }
  pattern += L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    failed();
    return false;
  }
  bool matched = false;
  do {
    std::string name = win32::narrow(found.cFileName, ok);
    matched = ok && match(name);
  } while (!matched && ::FindNextFileW(h, &found));
  ::FindClose(h);
  return matched;
}

namespace {

int removeEntry(DirRef at, const std::string& name, bool directory) {
  OpenRequest req;
  req.access = DELETE;
  req.directory = directory;
  req.nonDirectory = !directory;
  req.followLink = false;  // the link itself goes, never what it leads to
  Owned h(openChecked(at, name, req));
  if (!h) {
    return -1;
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!::SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
    return failed();
  }
  return 0;
}

}  // namespace

int removeFile(DirRef at, const std::string& name) { return removeEntry(at, name, false); }

int removeDirectory(DirRef at, const std::string& name) { return removeEntry(at, name, true); }

int statOpen(NativeHandle h, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION by = {};
  if (!::GetFileInformationByHandle(h, &by)) {
    // Pipes and consoles have no such record.
    switch (::GetFileType(h)) {
      case FILE_TYPE_PIPE:
        info = FileInfo{FileKind::kFifo, 0, 0600, 0, 0};
        return 0;
      case FILE_TYPE_CHAR:
        info = FileInfo{FileKind::kOther, 0, 0600, 0, 0};
        return 0;
      default:
        return failed();
    }
  }
  const bool directory = (by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((by.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.kind = FileKind::kLink;
  } else if (directory) {
    info.kind = FileKind::kDirectory;
  } else {
    info.kind = FileKind::kRegular;
  }
  info.size = static_cast<int64_t>((uint64_t{by.nFileSizeHigh} << 32) | by.nFileSizeLow);
  info.mode =
      modeOf(h, directory, (by.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && !directory);
  info.device = by.dwVolumeSerialNumber;
  info.inode = (uint64_t{by.nFileIndexHigh} << 32) | by.nFileIndexLow;
  return 0;
}

int statAt(DirRef at, const std::string& name, Follow follow, FileInfo& info) {
  OpenRequest req;
  req.access = FILE_READ_ATTRIBUTES | READ_CONTROL;
  req.followLink = follow == Follow::kYes;
  Owned h(openChecked(at, name, req));
  if (!h && errno == EACCES) {
    req.access = FILE_READ_ATTRIBUTES;
    h.reset(openChecked(at, name, req));
  }
  if (!h) {
    return -1;
  }
  return statOpen(h.get(), info);
}

int restrictToOwner(NativeHandle h, unsigned mode) {
  OwnerOnlyDescriptor owner;
  if (!owner.build((mode & 0100) != 0)) {
    return failed();
  }
  // The protected list is set on the handle as it is (NtSetSecurityObject): nothing inherited is
  // merged into it, and nothing below is changed, so this is for a file or a directory just made
  // (what every caller tightens), as SetSecurityInfo would do it there. Wine's SetSecurityInfo
  // loses the list on the way and leaves the file readable by everyone; this call keeps it.
  if (!::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 &owner.sd)) {
    return failed();
  }
  return 0;
}

ptrdiff_t readSome(NativeHandle h, void* buf, size_t len) {
  DWORD got = 0;
  const DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
  if (!::ReadFile(h, buf, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writer of a pipe went away: the end of the data.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
      return 0;
    }
    return failed(err);
  }
  return static_cast<ptrdiff_t>(got);
}

ptrdiff_t writeSome(NativeHandle h, const void* buf, size_t len) {
  DWORD put = 0;
  const DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
  if (!::WriteFile(h, buf, want, &put, nullptr)) {
    return failed();
  }
  return static_cast<ptrdiff_t>(put);
}

void startWriteback(NativeHandle h, int64_t offset, int64_t len) {
  (void)h;
  (void)offset;
  (void)len;
}

int flushToStableStorage(NativeHandle h) { return ::FlushFileBuffers(h) ? 0 : failed(); }

namespace {

// The final path of the open `h` ("\\?\C:\dir", "\\?\UNC\server\share\dir"). False, with
// errno, on failure.
bool finalPath(HANDLE h, std::wstring& path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      failed();
      return false;
    }
    if (n < buf.size()) {
      buf.resize(n);
      path = std::move(buf);
      return true;
    }
    buf.resize(n);
  }
}

}  // namespace

Dir openParent(DirRef dir) {
  std::wstring path;
  if (dir.isWorkingDirectory()) {
    const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    path.resize(n);
    path.resize(::GetCurrentDirectoryW(n, path.data()));
  } else if (!finalPath(static_cast<HANDLE>(dir.get()), path)) {
    return Dir();
  }
  bool ok = false;
  std::string utf8 = win32::narrow(path, ok);
  if (!ok) {
    errno = EILSEQ;
    return Dir();
  }
  // The last element goes, never the root ("\\?\C:\" stays itself).
  const size_t root = rootLength(utf8, PathStyle::kWindows);
  size_t end = utf8.size();
  while (end > root && isSeparator(utf8[end - 1], PathStyle::kWindows)) {
    --end;
  }
  while (end > root && !isSeparator(utf8[end - 1], PathStyle::kWindows)) {
    --end;
  }
  utf8.resize(end > root ? end - 1 : root);
  OpenRequest req;
  req.access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
  req.directory = true;
  return Dir(openChecked(DirRef::workingDirectory(), utf8, req));
}

bool resolvePath(const std::string& path, std::string& resolved) {
  OpenRequest req;
  req.access = FILE_READ_ATTRIBUTES;
  Owned h(openAt(DirRef::workingDirectory(), path, req));
  if (!h) {
    return false;
  }
  std::wstring buf;
  if (!finalPath(h.get(), buf)) {
    return false;
  }
  // "\\?\C:\dir" and "\\?\UNC\server\share\dir": the prefix goes where the path is short
  // enough to be used without it.
  std::wstring_view view = buf;
  std::wstring shown;
  if (view.starts_with(L"\\\\?\\UNC\\")) {
    shown = L"\\\\" + std::wstring(view.substr(8));
  } else if (view.starts_with(L"\\\\?\\")) {
    shown = std::wstring(view.substr(4));
  } else {
    shown = std::wstring(view);
  }
  if (shown.size() >= MAX_PATH) {
    shown = std::wstring(view);
  }
  bool ok = false;
  resolved = win32::narrow(shown, ok);
  if (!ok) {
    errno = EILSEQ;
    return false;
  }
  return true;
}

}  // namespace lvg::platform

#endif  // _WIN32
