// The gateway as MCP tools: one table (name, arguments, result schema, annotations, handler)
// from which tools/list is generated and tools/call dispatched. Each handler runs the same
// operation as its command-line twin and returns the document the command would print.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gateway/client.h"
#include "mcp/server.h"

namespace lvg::mcp {

struct ToolOptions {
  std::string configFile;  // empty: the default configuration path
  // Where files may be read and written when the host declares no roots (empty: the working
  // directory).
  std::vector<std::string> roots;
  gateway::Transport transport;
  // The largest downloaded image shown to the host as image content (0: none).
  int64_t inlineImageLimit = 1048576;
};

class GatewayTools {
 public:
  explicit GatewayTools(ToolOptions options);
  ~GatewayTools();
  GatewayTools(const GatewayTools&) = delete;
  GatewayTools& operator=(const GatewayTools&) = delete;

  std::span<const Tool> table() const { return tools_; }

  struct Pool;  // the session's gateway clients

 private:
  std::unique_ptr<Pool> pool_;
  std::vector<Tool> tools_;
};

// The idempotency key of a submit that names none: the same for every call with that quote.
util::Result<std::string> derivedIdempotencyKey(std::string_view quoteID);

}  // namespace lvg::mcp
