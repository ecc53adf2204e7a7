/*
 * Formats system errors and rewrites path texts without touching the disk: cleanPath reduces a
 * path to its shortest lexical form, splitLast cuts off the last element, and both rely on
 * platform::rootLength to keep a root intact.
 */
#include "util/fs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lvg::util {

std::string sysReason(int err) {
  std::string s = std::strerror(err);  // NOLINT(concurrency-mt-unsafe): one thread reports errors
  // Only an ASCII capital is lowered, so "No such file" reads "no such file" inside "op path:
  // reason".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string opError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + sysReason(err);
}

std::string cleanPath(std::string_view path, platform::PathStyle style) {
  if (path.empty()) {
    return ".";
  }
  const bool windows = style == platform::PathStyle::kWindows;
  if (windows && path.size() >= 4 && platform::isSeparator(path[0], style) &&
      platform::isSeparator(path[1], style) && path[2] == '?' && path[3] == '\\') {
    return std::string(path);
  }
  const size_t rootEnd = platform::rootLength(path, style);
  std::string out(path.substr(0, rootEnd));
  if (windows) {
    for (char& c : out) {
      c = c == '/' ? '\\' : c;
    }
  }
  // ".." climbs no higher than a root that ends in a separator ("/", "C:\"); after "C:" (the
  // drive's working directory) it keeps its meaning.
  const bool rooted = !out.empty() && platform::isSeparator(out.back(), style);
  std::vector<std::string_view> parts;
  size_t i = rootEnd;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !platform::isSeparator(path[j], style)) {
      ++j;
    }
    std::string_view elem = path.substr(i, j - i);
    // i moves past the separator, so a run like "//" yields empty elements that the next check
    // skips.
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // A ".." cancels the element before it unless that is itself "..": "a/b/../../.." pops b and
      // a, then keeps the third ".." because the path is not rooted.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Above a root ending in a separator ".." is dropped: "/../a/.." yields "/".
      if (rooted) {
        continue;
      }
    }
    parts.push_back(elem);
  }
  const char separator = windows ? '\\' : '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += separator;
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

size_t lastSeparator(std::string_view path, platform::PathStyle style) {
  for (size_t i = path.size(); i-- > 0;) {
    if (platform::isSeparator(path[i], style)) {
      return i;
    }
  }
  return std::string_view::npos;
}

PathTail splitLast(std::string_view path, platform::PathStyle style) {
  const size_t root = platform::rootLength(path, style);
  auto sep = [style](char c) { return platform::isSeparator(c, style); };
  // Trailing separators and "." elements go, down to the root.
  for (;;) {
    // The max with 1 keeps a lone "/", and the max with root+1 or 2 keeps a "." right after the
    // root, so "/." gives parent "/" and name ".".
    if (path.size() > std::max<size_t>(root, 1) && sep(path.back())) {
      path.remove_suffix(1);
    } else if (path.size() > std::max<size_t>(root + 1, 2) && path.back() == '.' &&
               sep(path[path.size() - 2])) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  size_t slash = lastSeparator(path, style);
  // No separator past the root means the name sits directly under the root, or under "." when
  // there is none: "C:f" gives "C:" and "f".
  if (slash == std::string_view::npos || slash < root) {
    const std::string_view name = path.substr(root);
    return {root == 0 ? "." : std::string(path.substr(0, root)), std::string(name)};
  }
  std::string_view parent = path.substr(0, slash);
  // Repeated separators before the name go too, down to the root: "C:\dir\\f" gives parent
  // "C:\dir".
  while (parent.size() > std::max<size_t>(root, 1) && sep(parent.back())) {
    parent.remove_suffix(1);
  }
  return {parent.empty() ? std::string(path.substr(0, root)) : std::string(parent),
          std::string(path.substr(slash + 1))};
}

}  // namespace lvg::util
