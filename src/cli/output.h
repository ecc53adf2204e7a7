// Results on standard output: one JSON document, two-space indented, ended by a line feed.
#pragma once

#include <string>
#include <string_view>

#include "util/io.h"

namespace lvg::cli {

// Prints one JSON document re-indented with its tokens unchanged (streamed in pieces of
// bounded size); text that is not JSON is printed as it is. Either way a line feed follows.
// A string that decodes to text holding `secret` is printed with "***" in its place.
void printJSON(util::Writer& out, std::string_view bytes, std::string_view secret = {});

// The version record.
struct VersionInfo {
  std::string Version;
  std::string Kit;
  std::string Mode;
  std::string RealUpstream;
  std::string Note;
};

// The proof of a verified download.
struct Receipt {
  std::string ID;
  int64_t Size = 0;
  std::string SHA256;
  std::string Path;
};

// Compact JSON of the client's own records, members in declared order; <, >, & and the line
// and paragraph separators are escaped.
std::string marshalJSON(const VersionInfo& v);
std::string marshalJSON(const Receipt& r);

}  // namespace lvg::cli
