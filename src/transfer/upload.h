// Reference asset upload: one local file streamed to the gateway as a multipart form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/client.h"
#include "util/cancel.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/progress.h"

namespace lvg::transfer {

// Largest file accepted, in bytes (10 MiB).
constexpr int64_t kUploadLimit = 10485760;

// The file name as written inside the part's Content-Disposition: backslash and double quote
// get a backslash, CR and LF become %0D and %0A.
std::string escapeQuotes(std::string_view name);

// The last element of a path ("a/b/c.png" -> "c.png"; trailing slashes are ignored).
std::string baseName(std::string_view path);

// POST /v1/uploads with the file as the one part "file". The body is produced while curl
// reads it: the file is never held in memory, and no more than kUploadLimit + 1 bytes of it
// are read. A file whose reads would block (a FIFO, a pipe) is waited for within the exchange,
// so the cancellation and the deadline end that wait too. Returns the answer's data document.
// `progress`, when given, is told the file's bytes handed over while the body is sent.
util::Result<std::string> uploadFile(gateway::Client& client, const util::Cancel& ctx,
                                     const std::string& path,
                                     std::chrono::nanoseconds deadline = gateway::kUploadDeadline,
                                     util::TransferObserver* progress = nullptr);

// uploadFile for a file the caller has opened (O_NONBLOCK, or -1 when the open failed); `path`
// names it in messages.
util::Result<std::string> uploadOpenFile(
    gateway::Client& client, const util::Cancel& ctx, util::Fd file, const std::string& path,
    std::chrono::nanoseconds deadline = gateway::kUploadDeadline,
    util::TransferObserver* progress = nullptr);

}  // namespace lvg::transfer
