// The pieces of the run that only buy speed, switched off for the pipeline benchmark through
// the environment: FLOWSIFT_SPEED_PIECES_OFF=<name>[,<name>...] (docs/speed.md lists the names).
// Not an option: no output changes with it.
#pragma once

#include <string>

#include "core/context.h"

namespace cli {

// The environment variable, read once at start.
inline constexpr const char* kSpeedPiecesOffVariable = "FLOWSIFT_SPEED_PIECES_OFF";

// Switches off in `c` each piece that `list` (the variable's value; null or empty: none) names.
// Returns the error line for a name that is no piece, empty when every name is known.
std::string TurnOffSpeedPieces(const char* list, core::Concurrency& c);

}  // namespace cli
