# The Windows x64 build (included by CMakeLists.txt when WIN32): cross-built with Debian's
# MinGW-w64 and cmake/x86_64-w64-mingw32.cmake, against the static libraries of
# scripts/windows/build-deps (LVG_WINDOWS_DEPS), its tests run under Wine. scripts/build-windows
# makes it and checks the result; docs/PLATFORM.md, section "Windows", tells what it proves.

if(NOT LVG_WINDOWS_DEPS)
  message(FATAL_ERROR "The Windows build needs the static libraries of scripts/windows/build-deps: "
                      "set LVG_WINDOWS_DEPS (environment or cache) to the prefix it prints")
endif()

# build-deps makes a new prefix whenever what goes into the libraries changes: what pkg-config
# and find_package found in the one before is forgotten, so that it is searched again.
if(NOT LVG_WINDOWS_DEPS STREQUAL LVG_WINDOWS_DEPS_SEARCHED)
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(var ${cached})
    if(var MATCHES "^(__pkg_config_checked_|pkgcfg_lib_)(CURL|URIPARSER|UTF8PROC)" OR
       var STREQUAL "GTest_DIR")
      unset(${var} CACHE)
    endif()
  endforeach()
  set(LVG_WINDOWS_DEPS_SEARCHED "${LVG_WINDOWS_DEPS}" CACHE INTERNAL "")
endif()

# Everything linked statically: libstdc++, libgcc and winpthread too, so that the programs need
# no DLL but Windows' own.
add_link_options(-static)
# The demo gateway is a Linux program (libmicrohttpd, libcrypto): not part of this build.
set(LVG_DEMO_GATEWAY OFF)

# Sources that do not compile for Windows yet: none now. A file listed here is left out of lvgcore
# and of the tests, and while any is listed, lvg.exe and lvg-mcp.exe are left out of the build
# too (scripts/build-windows then fails: it requires both). For a port made in steps.
set(LVG_WINDOWS_PENDING)

# Test files that mean nothing on Windows, each with why. Every other file of lvg_tests is built
# into the Windows test executable (lvg_tests.exe) and run under Wine.
set(LVG_WINDOWS_TESTS_LEFT_OUT
  src/commands/install_skill_test.cpp  # POSIX modes, umask and a mkdir hook on the skill's folders
  src/commands/load_client_test.cpp    # the loopback test gateway (cpp-httplib, libcrypto)
  src/commands/queries_test.cpp        # the loopback test gateway
  src/commands/quote_test.cpp          # FIFOs and ioctl(FIONREAD) on standard input; the test gateway
  src/commands/setup_test.cpp          # a pseudo-terminal (forkpty, termios) and the test gateway
  src/commands/tasks_test.cpp          # the loopback test gateway and child processes
  src/config/config_test.cpp           # POSIX modes, symbolic links, FIFOs, setrlimit, umask
  src/gateway/client_test.cpp          # the loopback test gateway
  src/mcp/roots_test.cpp               # openat and symbolic links made by the test (POSIX calls)
  src/mcp/server_test.cpp              # the server's streams on a pipe (pipe, write, close)
  src/platform/files_test.cpp          # the POSIX side of the file interface (files_win32_test.cpp is Windows')
  src/transfer/download_test.cpp       # the loopback test gateway, libcrypto's digest, child processes
  src/transfer/upload_test.cpp         # the test gateway and recording server, FIFOs, ioctl
  src/util/file_test.cpp               # POSIX modes and link(2) on a scratch folder made by mkdtemp
  src/util/progress_test.cpp           # a pseudo-terminal (tests/support/pty)
  tests/demo_gateway_test.cpp          # the demo gateway, a Linux program (not built for Windows)
  tests/durability_test.cpp            # syscall hooks (fsync) and the test gateway
  tests/e2e_test.cpp                   # the programs run as child processes (posix_spawn, poll, signals)
  tests/entry_test.cpp                 # child processes and the recording server
  tests/fault_injection_test.cpp       # syscall hooks, sockets and child processes
  tests/files_test.cpp                 # child processes and POSIX modes
  tests/fixed_modes_test.cpp           # a chmod hook (POSIX modes)
  tests/job_control_test.cpp           # job control in a shell on a pseudo-terminal
  tests/key_echo_test.cpp              # the loopback test gateway
  tests/mcp_process_test.cpp           # lvg-mcp as a child process on pipes, signals
  tests/mcp_tools_test.cpp             # lvg-mcp as a child process, the test gateway
  tests/origin_test.cpp                # the recording server and the test gateway
  tests/progress_test.cpp              # a pseudo-terminal and child processes
  tests/pty_test.cpp                   # the pseudo-terminal support itself
  tests/sandbox_test.cpp               # Linux namespaces, seccomp and mounts
  tests/trust_store_test.cpp           # a test PKI from libcrypto, the recording server, child processes
  tests/support/chmod_hook.cpp         # a syscall hook (Linux)
  tests/support/job_shell.cpp          # a shell on a pseudo-terminal
  tests/support/mcp_child.cpp          # child processes on pipes
  tests/support/mkdir_hook.cpp         # a syscall hook (Linux)
  tests/support/pki.cpp                # libcrypto
  tests/support/process.cpp            # posix_spawn, poll, waitpid
  tests/support/pty.cpp                # forkpty, termios
  tests/support/recording_server.cpp   # POSIX sockets and libssl
  tests/support/sync_hook.cpp          # a syscall hook (Linux)
  tests/support/test_gateway.cpp       # cpp-httplib and libcrypto
  tests/support/test_gateway_test.cpp  # the test gateway's own tests
)

foreach(list LVG_WINDOWS_PENDING LVG_WINDOWS_TESTS_LEFT_OUT)
  set(absolute)
  foreach(f ${${list}})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${f})
      message(FATAL_ERROR "cmake/windows.cmake: ${list} names ${f}, which does not exist")
    endif()
    list(APPEND absolute ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  set(${list}_ABSOLUTE ${absolute})
endforeach()

# For lvg_sources(): whether the Windows build leaves FILE (absolute) out of TARGET. A pending
# file stays in the programs (lvg, lvg-mcp), which are not built while any is pending.
function(lvg_windows_leaves_out target file result)
  set(out FALSE)
  if(file IN_LIST LVG_WINDOWS_PENDING_ABSOLUTE AND NOT target MATCHES "^lvg(-mcp)?$")
    set(out TRUE)
  elseif(target STREQUAL "lvg_tests" AND file IN_LIST LVG_WINDOWS_TESTS_LEFT_OUT_ABSOLUTE)
    set(out TRUE)
  endif()
  set(${result} ${out} PARENT_SCOPE)
endfunction()

# lvgcore's libraries: libcurl (linked, not opened at run time: LVG_CURL_STATIC), uriparser and
# utf8proc from the prefix's .pc files with their --static flags, then the system libraries the
# platform module and libcurl call: BCrypt (random bytes, the digest), the known folders (shell32,
# ole32's CoTaskMemFree, uuid's FOLDERID_*), ntdll (NtCreateFile and friends), advapi32 (access
# lists), Winsock and the certificate store (libcurl with Schannel).
function(lvg_windows_link_libraries target)
  foreach(pkg CURL URIPARSER UTF8PROC)
    target_include_directories(${target} PUBLIC ${${pkg}_STATIC_INCLUDE_DIRS})
    target_compile_options(${target} PUBLIC ${${pkg}_STATIC_CFLAGS_OTHER})
    target_link_libraries(${target} PUBLIC ${${pkg}_STATIC_LDFLAGS})
  endforeach()
  target_link_libraries(${target} PUBLIC bcrypt shell32 ole32 uuid ntdll advapi32 ws2_32 crypt32
                        Threads::Threads)
  target_compile_definitions(${target} PUBLIC LVG_CURL_STATIC)
endfunction()

# The programs, once every source compiles for Windows (scripts/build-windows requires them).
# The programs' resources: the application manifest and the version (cmake/windows/).
enable_language(RC)

function(lvg_windows_programs)
  set(LVG_MANIFEST ${CMAKE_SOURCE_DIR}/cmake/windows/lvg.manifest)
  foreach(LVG_PROGRAM ${ARGN})
    if(LVG_PROGRAM STREQUAL "lvg")
      set(LVG_PROGRAM_DESCRIPTION "lvg: the command-line client of a generation gateway")
    else()
      set(LVG_PROGRAM_DESCRIPTION "lvg-mcp: the generation gateway as tools for an MCP host")
    endif()
    set(rc ${CMAKE_BINARY_DIR}/${LVG_PROGRAM}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/lvg.rc.in ${rc} @ONLY)
    target_sources(${LVG_PROGRAM} PRIVATE ${rc})
    set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${LVG_MANIFEST})
  endforeach()
  if(LVG_WINDOWS_PENDING)
    list(LENGTH LVG_WINDOWS_PENDING count)
    message(STATUS "Windows: ${count} source(s) not ported yet (cmake/windows.cmake): "
                   "lvg.exe and lvg-mcp.exe are not built")
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# The tests run under Wine, in a Wine prefix of their own (made by scripts/build-windows; Wine
# makes it on first use otherwise), with a UTF-8 locale. Tests are listed when ctest runs, not
# at build time, so that only ctest starts Wine.
set(LVG_WINE_PREFIX "$ENV{LVG_WINE_PREFIX}" CACHE PATH "Wine prefix the Windows tests run in")
if(NOT LVG_WINE_PREFIX)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(LVG_WINE_PREFIX "$ENV{XDG_CACHE_HOME}/lvg/windows-wine-tests" CACHE PATH "" FORCE)
  else()
    set(LVG_WINE_PREFIX "$ENV{HOME}/.cache/lvg/windows-wine-tests" CACHE PATH "" FORCE)
  endif()
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

function(lvg_windows_tests target)
  if(NOT LVG_WINE)
    message(FATAL_ERROR "wine was not found: the Windows tests run under Wine")
  endif()
  # Without Wine's .NET and HTML engines, which it would offer to install into a new prefix.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= LANG=C.UTF-8
    WINEPREFIX=${LVG_WINE_PREFIX} ${LVG_WINE})
endfunction()
