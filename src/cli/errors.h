// The error vocabulary as seen from the front end.
#pragma once

#include "util/error.h"

namespace lvg::cli {

using util::apiError;
using util::Error;
using util::ErrorKind;
using util::genericStatusMessage;
using util::plainError;
using util::Result;
using util::Status;
using util::usagef;

}  // namespace lvg::cli
