// The directories an MCP host lets the tools touch, and the checks that keep every file the
// tools open inside them: a path's directory is opened first and its place in the tree is
// checked on that open descriptor, then the file is opened relative to it without following a
// link, so that nothing swapped in between the check and the open can lead outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "util/error.h"

namespace lvg::mcp {

// The local path of a file: URI ("file:///a/b", "file://localhost/a%20b", "file:/a/b");
// nullopt for any other URI, or one whose path holds an encoded NUL. In the Windows style a
// drive's URI names its path ("file:///C:/a%20b" and the older "file:///C|/a%20b" are
// "C:\a b", RFC 8089's appendix E), another host a share's ("file://server/share/a" is
// "\\server\share\a"), and every separator is "\".
std::optional<std::string> fileUriPath(std::string_view uri,
                                       platform::PathStyle style = platform::nativePathStyle());

// The file: URI of an absolute path, every byte outside the unreserved set and "/" escaped:
// "/a b" is "file:///a%20b". In the Windows style "C:\a b" is "file:///C:/a%20b",
// "\\server\share\a" is "file://server/share/a", and a long path's "\\?\" is left out.
std::string fileUri(std::string_view path, platform::PathStyle style = platform::nativePathStyle());

class AllowedRoots {
 public:
  // Directories that do not exist (or cannot be looked at) are left out: nothing lies inside
  // them.
  static AllowedRoots fromDirectories(const std::vector<std::string>& dirs);
  // The host's roots: file: URIs only.
  static AllowedRoots fromUris(const std::vector<std::string>& uris);

  // `path` made absolute: a relative path is taken relative to the first root (the host's own
  // working place is not this process's), an absolute one is returned as it is.
  std::string absolute(const std::string& path) const;

  // The roots as they are shown in a refusal: "/a、/b", or "（无）".
  std::string describe() const;

  // An open directory and one name in it, the way a file is reached safely.
  struct Place {
    platform::Dir dir;
    std::string name;
  };
  // The directory part of `path` opened (symbolic links followed), checked to lie inside a
  // root, with the last element of `path`. `path` is resolved completely first when
  // `resolveLast` is set (a file to read: its own link is followed too). `outside` tells the
  // refusal (its text names the roots) from a path that cannot be looked up (the system's
  // reason).
  util::Result<Place> locate(const std::string& path, bool resolveLast, bool& outside) const;

 private:
  struct Root {
    std::string path;
    platform::FileInfo info;  // its identity
  };
  bool contains(platform::DirRef dir) const;
  std::vector<Root> roots_;
};

}  // namespace lvg::mcp
