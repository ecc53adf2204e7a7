// The front door: global options, dispatch of the command word, help and version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/client.h"
#include "util/cancel.h"
#include "util/error.h"
#include "util/io.h"

namespace lvg::cli {

using Args = std::vector<std::string>;

// Runs one command line (without the program name) and returns the exit status. `transport`
// replaces the system's trust store for gateway requests when it names one.
int Run(const util::Cancel& ctx, const Args& args, util::Reader& in, util::Writer& out,
        util::Writer& err, const gateway::Transport& transport = {});

struct GlobalArgs {
  std::string configFile;
  Args rest;
};

// Takes --config out of the argument list, wherever it stands.
util::Result<GlobalArgs> splitGlobalArgs(const Args& args);

// The built-in help text.
std::string_view helpText();
void writeHelp(util::Writer& out);

}  // namespace lvg::cli
