// Sequence-number distance and order: the short way round 2^32, across the wrap, and the
// half-way point where neither way is shorter.
#include "commons/tcp_seq.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace commons {
namespace {

TEST(TcpSeq, DistanceAndOrder) {
  struct Case {
    const char* intent;
    std::uint32_t from, to;
    std::int64_t distance;
    bool toAfterFrom;
  };
  const Case cases[] = {
      {"equal numbers", 5, 5, 0, false},
      {"one ahead", 5, 6, 1, true},
      {"one behind", 6, 5, -1, false},
      {"ahead across the wrap", 0xFFFFFED8u, 100, 396, true},
      {"behind across the wrap", 100, 0xFFFFFED8u, -396, false},
      {"the farthest ahead", 0, 0x7FFFFFFFu, 2147483647, true},
      {"the farthest ahead, across the wrap", 0x80000001u, 0, 2147483647, true},
      {"half-way up keeps the plain difference's sign", 0, 0x80000000u, 2147483648, false},
      {"half-way down keeps the plain difference's sign", 0x80000000u, 0, -2147483648, false},
      {"the far ends of the space are one apart", 0xFFFFFFFFu, 0, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SeqDistance(c.from, c.to), c.distance) << c.intent;
    EXPECT_EQ(SeqAfter(c.to, c.from), c.toAfterFrom) << c.intent;
  }
}

}  // namespace
}  // namespace commons
