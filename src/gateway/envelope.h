// The envelope of every gateway answer: {"data": ...} for a result, {"error": {...}} for a
// failure.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lvg::gateway {

// Turns an answer's status and body into the exact text of its "data" member, or a gateway
// error (the only kind of error it returns). The member is cut out of the body in place.
util::Result<std::string> decodeEnvelope(int status, std::string body);

}  // namespace lvg::gateway
