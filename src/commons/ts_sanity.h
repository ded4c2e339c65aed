// Capture-time plausibility: the bounds a packet's time must fall within.
#pragma once

#include "commons/capture_time.h"

namespace commons {

// True when `ts` is at or before `epochFloor`, or after `futureCeiling` unless that is zero.
bool IsImplausibleTs(Instant ts, Instant epochFloor, Instant futureCeiling);
// The latest plausible capture time of a run started at `now`: a day later.
Instant FutureCeilingForNow(Instant now);

}  // namespace commons
