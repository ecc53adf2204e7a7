// Following a task: status, cancel and wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lvg::commands {

// The longest pause of `wait` between two polls.
constexpr std::chrono::seconds kPollInterval{2};

// The "state" member of a task document; empty when it is missing or null. nullopt when the
// document is neither an object nor null, or when "state" is neither a string nor null.
std::optional<std::string> decodeTaskState(std::string_view doc);

}  // namespace lvg::commands
