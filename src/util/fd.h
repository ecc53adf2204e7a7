// One owner for an open file: the platform's handle (a descriptor on POSIX, a HANDLE on
// Windows), closed when the owner goes, moved but never copied.
#pragma once

#include "platform/files.h"

namespace lvg::util {

using Fd = platform::File;

}  // namespace lvg::util
