/*
 * The part of the Mac's <sys/ptrace.h> the client uses, for a cross toolchain whose macOS
 * headers lack this one. Written from the interface documented in ptrace(2) on macOS:
 *
 *   int ptrace(int request, pid_t pid, caddr_t addr, int data);
 *
 * PT_DENY_ATTACH: a process not being traced refuses any later attempt to trace it; the other
 * arguments are ignored. 31 is the request number the system assigns it.
 *
 * scripts/build-macos puts this folder after the toolchain's own (-idirafter): an SDK that has
 * the header is always preferred.
 */
#ifndef LVG_MACOS_STANDIN_SYS_PTRACE_H
#define LVG_MACOS_STANDIN_SYS_PTRACE_H

#include <sys/types.h>

#define PT_DENY_ATTACH 31

#ifdef __cplusplus
extern "C" {
#endif

int ptrace(int request, pid_t pid, caddr_t addr, int data);

#ifdef __cplusplus
}
#endif

#endif
