// Helpers of the Windows side of the module, shared by its files and its Windows-only tests.
// Nothing outside src/platform/ includes this header.
#pragma once

#if defined(_WIN32)

#include <string>
#include <string_view>

namespace lvg::platform::win32 {

// UTF-8 to UTF-16 and back; `ok` is false for text that is not valid in its encoding (a lone
// surrogate, a broken sequence), which the system's calls are never given.
std::wstring widen(std::string_view utf8, bool& ok);
std::string narrow(std::wstring_view utf16, bool& ok);

// The errno value nearest to a Win32 error, so that callers decide and word their messages as
// on POSIX (ERROR_ALREADY_EXISTS: EEXIST; ERROR_FILE_NOT_FOUND: ENOENT; …); EIO for the rest.
int errnoFor(unsigned long error);

// Whether the access list of the security descriptor allows nobody but `userSid`, SYSTEM and
// Administrators: a missing or null list allows everyone; entries that deny, audit or apply
// only to what is made inside are passed over; an allowing entry of a kind not read here counts
// as allowing someone else. Both are the system's own structures (PSECURITY_DESCRIPTOR, PSID).
bool allowsOnlyOwner(void* securityDescriptor, void* userSid);

// The handle (a HANDLE) behind a stream's number: the standard handles for 0, 1 and 2
// (GetStdHandle), the C runtime's descriptor for any other; nullptr when there is none.
void* streamHandle(int fd);
// Whether the handle is a console's (GetConsoleMode succeeds on it).
bool isConsole(void* handle);
// Puts the console's output mode back as it was before isControllingTerminal turned on its
// virtual-terminal sequences; nothing when it did not. For the end of the process.
void restoreConsoleOutput();

}  // namespace lvg::platform::win32

#endif  // _WIN32
