# Cross-building for Windows x64 with Debian's MinGW-w64 toolchain (g++-mingw-w64-x86-64-posix:
# the posix thread model, which std::thread and std::mutex need), running the built programs
# under Wine (CMAKE_CROSSCOMPILING_EMULATOR, for ctest and try_run).
#
# LVG_WINDOWS_DEPS names the prefix of the static libraries scripts/windows/build-deps makes
# (curl, utf8proc, uriparser, GoogleTest): -DLVG_WINDOWS_DEPS=<prefix>, or the environment variable
# of that name. Libraries, headers, CMake packages and pkg-config files are looked for there and
# in the toolchain's own folder only, never among the build machine's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_lvg_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_lvg_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_lvg_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_lvg_mingw}-windres)
# Named, not derived: CMake takes no tool prefix from a compiler name ending in -posix, and the
# build machine's ar writes no symbol index for PE objects.
set(CMAKE_AR ${_lvg_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_lvg_mingw}-ranlib CACHE FILEPATH "")

if(NOT LVG_WINDOWS_DEPS AND DEFINED ENV{LVG_WINDOWS_DEPS})
  set(LVG_WINDOWS_DEPS "$ENV{LVG_WINDOWS_DEPS}")
endif()
set(LVG_WINDOWS_DEPS "${LVG_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the static Windows libraries made by scripts/windows/build-deps")
# try_compile projects read this file again: they get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LVG_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_lvg_mingw})
if(LVG_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${LVG_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only (they name static archives and their system
# libraries); with no prefix, a folder without any, so that no Linux library is ever taken.
if(LVG_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${LVG_WINDOWS_DEPS}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${_lvg_mingw}/lib/pkgconfig")
endif()
unset(ENV{PKG_CONFIG_PATH})

# Wine 8 from Debian. WINEDEBUG=-all keeps Wine's own diagnostics (and the Debian wrapper's
# note that the 32-bit loader is missing) out of the programs' output.
find_program(LVG_WINE NAMES wine)
if(LVG_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all ${LVG_WINE})
endif()
