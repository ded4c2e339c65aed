// TCP sequence numbers count modulo 2^32, so how far apart two of them lie, and which comes
// first, is read the short way round the sequence space (RFC 9293 section 3.4).
#pragma once

#include <cstdint>

namespace commons {

inline constexpr std::int64_t kSeqHalfSpace = std::int64_t{1} << 31;

// Signed distance from `from` forward to `to`, the short way round: in [-2^31, 2^31].
// Half-way round neither way is shorter; the distance then keeps the sign of the plain
// difference of the two values.
inline std::int64_t SeqDistance(std::uint32_t from, std::uint32_t to) {
  std::int64_t d = static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from);
  if (d < -kSeqHalfSpace) {
    d += 2 * kSeqHalfSpace;
  } else if (d > kSeqHalfSpace) {
    d -= 2 * kSeqHalfSpace;
  }
  return d;
}

// `a` lies 1 to 2^31 - 1 positions ahead of `b`, across the wrap. Half-way round is neither
// ahead nor behind.
inline bool SeqAfter(std::uint32_t a, std::uint32_t b) {
  const std::int64_t d = SeqDistance(b, a);
  return d > 0 && d < kSeqHalfSpace;
}

}  // namespace commons
