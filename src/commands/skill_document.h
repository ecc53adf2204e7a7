// The built-in agent skill document, compiled in from src/commands/SKILL.md byte for byte.
#pragma once

#include <string_view>

namespace lvg::commands {

// The exact bytes of SKILL.md (UTF-8, 31 lines, each ended by a line feed).
extern const std::string_view kSkillDocument;

}  // namespace lvg::commands
