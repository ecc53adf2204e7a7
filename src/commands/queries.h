// Account and listing queries: me, models, ledger, files, notifications.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lvg::commands {

// The path with "limit" and "offset" appended as a query, each only when it is 0 or more
// (-1 means not given); the path unchanged when neither is.
std::string pageQuery(std::string_view path, int64_t limit, int64_t offset);

}  // namespace lvg::commands
