/*
 * Bounds a capture time between a floor and an optional ceiling.
 */
#include "commons/ts_sanity.h"

namespace commons {

bool IsImplausibleTs(Instant ts, Instant epochFloor, Instant futureCeiling) {
  if (ts <= epochFloor) return true;
  // A zero ceiling disables the upper bound entirely.
  if (futureCeiling != kZeroInstant && ts > futureCeiling) return true;
  return false;
}

Instant FutureCeilingForNow(Instant now) { return capture::Add(now, 86400 * capture::kSecond); }

}  // namespace commons
