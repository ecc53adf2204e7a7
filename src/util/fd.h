// One owner for an open file: the platform's handle (a descriptor on POSIX, a HANDLE on
// Windows), closed when the owner goes, moved but never copied.
#pragma once

// The MCP roots still call dup, fstat and openat on the descriptors they hold; they reach
// <unistd.h> through this header until they move onto platform/files.h.
#include <unistd.h>

#include "platform/files.h"

namespace lvg::util {

using Fd = platform::File;

}  // namespace lvg::util
