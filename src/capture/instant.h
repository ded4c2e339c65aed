// Capture times: nanoseconds since the Unix epoch in a signed 64-bit count.
//
// The zero instant (0001-01-01T00:00:00Z, "unset") lies far outside that range, so it is
// represented by the smallest value. It therefore orders before every real time, as
// the zero time does in the tools this format comes from. Real capture times are never
// negative (pcap and pcapng store unsigned seconds), so they cannot collide with it;
// times past the year 2262 saturate to the largest value.
#pragma once

#include <cstdint>
#include <limits>

namespace capture {

using Instant = std::int64_t;   // ns since 1970-01-01T00:00:00Z; kZeroInstant = unset
using Duration = std::int64_t;  // signed ns count

inline constexpr Instant kZeroInstant = std::numeric_limits<std::int64_t>::min();
inline constexpr Instant kMaxInstant = std::numeric_limits<std::int64_t>::max();
inline constexpr Duration kSecond = 1'000'000'000;

// Seconds and nanoseconds since the epoch, saturating instead of overflowing.
inline constexpr Instant FromUnix(std::uint64_t sec, std::uint64_t nsec) {
  sec += nsec / 1'000'000'000u;
  nsec %= 1'000'000'000u;
  constexpr std::uint64_t kMaxSec = static_cast<std::uint64_t>(kMaxInstant) / 1'000'000'000u;
  if (sec > kMaxSec) return kMaxInstant;
  std::uint64_t v = sec * 1'000'000'000u + nsec;
  if (v > static_cast<std::uint64_t>(kMaxInstant)) return kMaxInstant;
  return static_cast<Instant>(v);
}

// a - b as a duration, saturating at the int64 limits (the zero instant included).
inline constexpr Duration Sub(Instant a, Instant b) {
  Duration r;
  if (__builtin_sub_overflow(a, b, &r))
    return a > b ? std::numeric_limits<Duration>::max() : std::numeric_limits<Duration>::min();
  return r;
}

// t + d, saturating at the int64 limits.
inline constexpr Instant Add(Instant t, Duration d) {
  Instant r;
  if (__builtin_add_overflow(t, d, &r)) return d > 0 ? kMaxInstant : kZeroInstant;
  return r;
}

}  // namespace capture
