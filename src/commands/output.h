// Results on standard output: one JSON document, two-space indented, ended by a line feed.
#pragma once

#include <string>
#include <string_view>

#include "transfer/download.h"
#include "util/io.h"

namespace lvg::commands {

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

// Compact JSON of the client's own records, members in declared order; <, >, & and the line
// and paragraph separators are escaped.
std::string marshalJSON(const VersionInfo& v);
std::string marshalJSON(const transfer::Receipt& r);

}  // namespace lvg::commands
