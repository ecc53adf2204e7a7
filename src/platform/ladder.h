// The one ladder the module's files share: the operations of one system, or the POSIX path when
// none matches or the build forces it. Windows is never POSIX: forcing the POSIX path has no
// meaning there. Included by the module's own .cpp files only.
#pragma once

#if defined(_WIN32)
#define LVG_PLATFORM_WINDOWS 1
#elif defined(LVG_POSIX_PLATFORM)
#define LVG_PLATFORM_POSIX 1
#elif defined(__linux__)
#define LVG_PLATFORM_LINUX 1
#elif defined(__APPLE__)
#define LVG_PLATFORM_APPLE 1
#elif defined(__FreeBSD__)
#define LVG_PLATFORM_BSD 1
#else
#define LVG_PLATFORM_POSIX 1
#endif
