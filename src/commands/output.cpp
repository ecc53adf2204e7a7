#include "commands/output.h"

#include "util/json.h"

namespace lvg::commands {

void printJSON(util::Writer& out, std::string_view bytes, std::string_view secret) {
  if (util::json::writeIndented(out, bytes, secret)) {
    return;
  }
  std::string text(bytes);
  text.push_back('\n');
  out.write(text);
}

namespace {

void member(std::string& out, std::string_view key, std::string_view value, bool first) {
  if (!first) {
    out.push_back(',');
  }
  util::json::appendString(out, key);
  out.push_back(':');
  util::json::appendString(out, value);
}

}  // namespace

std::string marshalJSON(const VersionInfo& v) {
  std::string out = "{";
  member(out, "version", v.Version, true);
  member(out, "kit", v.Kit, false);
  member(out, "mode", v.Mode, false);
  member(out, "real_upstream", v.RealUpstream, false);
  member(out, "note", v.Note, false);
  out.push_back('}');
  return out;
}

std::string marshalJSON(const transfer::Receipt& r) {
  std::string out = "{";
  member(out, "id", r.ID, true);
  out += ",\"size\":" + std::to_string(r.Size);
  member(out, "sha256", r.SHA256, false);
  member(out, "path", r.Path, false);
  out.push_back('}');
  return out;
}

}  // namespace lvg::commands
