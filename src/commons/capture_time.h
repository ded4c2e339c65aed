// The capture's time types under the names the records and parsers use.
#pragma once

#include "capture/instant.h"

namespace commons {

using capture::Duration;
using capture::Instant;
using capture::kZeroInstant;

}  // namespace commons
