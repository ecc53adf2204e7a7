// Stands in for a file system whose files all carry one fixed mode (FAT and exFAT through FUSE,
// bindfs --chmod-ignore, drvfs, CIFS): there chmod succeeds and the file keeps the mode of the
// mount. The test binary defines fchmod itself; everything linked into it calls it, and it acts
// as the C library would unless a FixedModes is alive.
#pragma once

#include <sys/types.h>

namespace lvg::testing {

// While alive, every fchmod reports success and leaves the file with `mode` instead of the mode
// asked for. Not for concurrent use.
class FixedModes {
 public:
  explicit FixedModes(mode_t mode = 0777);
  ~FixedModes();
  FixedModes(const FixedModes&) = delete;
  FixedModes& operator=(const FixedModes&) = delete;
};

}  // namespace lvg::testing
