/*
 * Writes command results as JSON. printJSON re-indents through util::json and prints the raw text
 * when that fails, and the marshalJSON overloads build compact objects for the client's own
 * records.
 */
#include "commands/output.h"

#include "util/json.h"
#include "util/json_record.h"

namespace lvg::commands {

void printJSON(util::Writer& out, std::string_view bytes, std::string_view secret) {
  if (util::json::writeIndented(out, bytes, secret)) {
    return;
  }
  // writeIndented returning false means the bytes were not accepted as JSON, so they are printed
  // as they are with the line feed appended.
  std::string text(bytes);
  text.push_back('\n');
  out.write(text);
}

std::string marshalJSON(const VersionInfo& v) {
  return util::json::ObjectWriter()
      .text("version", v.Version)
      .text("kit", v.Kit)
      .text("mode", v.Mode)
      .text("real_upstream", v.RealUpstream)
      .text("note", v.Note)
      .finish();
}

std::string marshalJSON(const transfer::Receipt& r) {
  return util::json::ObjectWriter()
      .text("id", r.ID)
      .integer("size", r.Size)
      .text("sha256", r.SHA256)
      .text("path", r.Path)
      .finish();
}

}  // namespace lvg::commands
