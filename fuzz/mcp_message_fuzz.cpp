// The MCP server's reading of a line, on arbitrary bytes: it never fails to classify one, what
// it takes apart is valid JSON of the kind each part must be, and every answer it would write is
// one valid JSON object on one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "mcp/message.h"
#include "util/json.h"
#include "util/unicode.h"

namespace {

bool oneLineObject(std::string_view text) {
  auto v = lvg::util::json::parseExact(text);
  return v && v->type == lvg::util::json::Type::kObject && text.find('\n') == std::string::npos;
}

bool idLike(std::string_view id) {
  auto v = lvg::util::json::parseExact(id);
  return v &&
         (v->type == lvg::util::json::Type::kString || v->type == lvg::util::json::Type::kNumber);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lvg::mcp;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Refusal refusal{ErrorCode::kInternalError, ""};
  auto m = parseMessage(line, refusal);
  if (!m) {
    CHECK(!refusal.message.empty());
    CHECK(refusal.id == "null" || idLike(refusal.id));
    CHECK(oneLineObject(errorMessage(refusal.id, refusal.code, refusal.message)));
    return 0;
  }
  CHECK(lvg::util::validUtf8(line));
  switch (m->kind) {
    case Message::Kind::kRequest:
      CHECK(idLike(m->id));
      CHECK(idKey(m->id) == idKey(m->id));
      [[fallthrough]];
    case Message::Kind::kNotification: {
      auto params = lvg::util::json::parseExact(m->params);
      CHECK(params && params->type == lvg::util::json::Type::kObject);
      CHECK(lvg::util::validUtf8(m->method));
      break;
    }
    case Message::Kind::kResponse:
      CHECK(idLike(m->id));
      CHECK(m->error ? lvg::util::json::valid(*m->error) : lvg::util::json::valid(m->params));
      break;
  }
  if (m->kind == Message::Kind::kRequest) {
    CHECK(oneLineObject(resultMessage(m->id, "{}")));
    CHECK(oneLineObject(errorMessage(m->id, ErrorCode::kMethodNotFound, m->method)));
  }
  return 0;
}
