// Artifact download: a verified copy of one artifact, published under a new name without ever
// replacing an existing file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/client.h"
#include "platform/files.h"
#include "util/cancel.h"
#include "util/error.h"
#include "util/progress.h"

namespace lvg::transfer {

// The proof of a verified download.
struct Receipt {
  std::string ID;
  int64_t Size = 0;
  std::string SHA256;
  std::string Path;
};

// Largest artifact accepted, in bytes (100 MiB).
constexpr int64_t kMaxArtifactSize = 104857600;

// True when s is exactly 64 characters from "0123456789abcdef".
bool isHex64(std::string_view s);

// Checks a download link (a relative reference under /v1/files/, without "..", without a
// fragment) and places it on the client's own scheme and host. The URL is composed from parts:
// the origin's scheme, host and port, the path in escaped form (the link's own escaping when it
// is valid and begins with "/") and the raw query; it is accepted only when libcurl reads it
// back as exactly that origin, without user information, on a path that decodes to the checked
// one.
util::Result<std::string> resolveFileURL(const gateway::Client& client, std::string_view link);

// Gives the temporary file the target name by a hard link, which fails rather than replace
// anything, then removes the temporary name. No other way of publishing is tried.
util::Status publishNoClobber(const std::string& tmpPath, const std::string& target);

// publishNoClobber for names in the directory `dir` (held open, or the working directory);
// the paths name them in messages.
util::Status publishNoClobberAt(platform::DirRef dir, const std::string& tmpName,
                                const std::string& tmpPath, const std::string& name,
                                const std::string& target);

// Where an artifact is published: the entry `name` of the directory `dir` (held open; in the
// working directory `name` is a path), shown in messages and the receipt as `path`. Resolving
// the name against a directory held open keeps a directory replaced after the caller checked it
// out of the way.
struct Destination {
  std::string path;
  platform::DirRef dir;
  std::string name;
};

// Asks for the artifact's download link, fetches it without the user key into a temporary file
// beside the target while counting and hashing, checks size and SHA-256, and publishes it.
// The temporary file is removed on every way out that does not publish it. `progress`, when
// given, is told the bytes received while the artifact's body arrives.
util::Result<Receipt> fetchArtifact(gateway::Client& client, const util::Cancel& ctx,
                                    const std::string& id, const std::string& target,
                                    util::TransferObserver* progress = nullptr);
util::Result<Receipt> fetchArtifactAt(gateway::Client& client, const util::Cancel& ctx,
                                      const std::string& id, const Destination& dest,
                                      util::TransferObserver* progress = nullptr);

}  // namespace lvg::transfer
