// Runs a command line in-process and captures its streams and exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/run.h"
#include "gateway/client.h"
#include "util/cancel.h"
#include "util/io.h"

namespace lvg::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `lvg args...` with the given standard input. `transport` overrides the gateway
// transport (TLS tests); `cancel` lets a test cancel the invocation from another thread.
inline RunResult runLvg(const std::vector<std::string>& args, const std::string& input = "",
                        const std::optional<gateway::Transport>& transport = std::nullopt,
                        const util::Cancel* cancel = nullptr) {
  util::Cancel own;
  util::StringReader in(input);
  util::StringWriter out;
  util::StringWriter err;
  RunResult r;
  r.status = cli::Run(cancel ? *cancel : own, args, in, out, err,
                      transport.value_or(gateway::Transport{}));
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace lvg::testing
