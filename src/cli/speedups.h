// The run's speed-ups (what only buys speed), switched off for the pipeline benchmark through
// the environment: FLOWSIFT_SPEEDUPS_OFF=<name>[,<name>...] (docs/speed.md lists the names).
// Not an option: no output changes with it.
#pragma once

#include <string>

#include "core/context.h"

namespace cli {

// The environment variable, read once at start.
inline constexpr const char* kSpeedupsOffVariable = "FLOWSIFT_SPEEDUPS_OFF";

// Switches off in `c` each speed-up that `list` (the variable's value; null or empty: none) names.
// Returns the error line for a name that is no speed-up, empty when every name is known.
std::string TurnOffSpeedups(const char* list, core::Concurrency& c);

}  // namespace cli
