#include <gtest/gtest.h>

#include "commons/data.h"
#include "commons/ts_sanity.h"

namespace commons {
namespace {

TEST(Constants, DefaultsAndTables) {
  EXPECT_EQ(MIN_FLOW_PACKETS, 3);
  EXPECT_EQ(MIN_FLOW_DURATION, 0);
  const std::array<std::uint8_t, 20> salt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  EXPECT_EQ(QuicSalt, salt);
  EXPECT_EQ(epochFloor, 1577836800LL * 1000000000LL);
}

TEST(Flow, NewFlowDefaults) {
  Flow f;
  EXPECT_EQ(f.SNI, "na");
  EXPECT_EQ(f.ALPN, "");
  EXPECT_EQ(f.Reason, "");
  EXPECT_FALSE(f.FreshSyn);
  EXPECT_FALSE(f.HasClientSeq);
  EXPECT_TRUE(f.Packets && f.Packets->empty());
}

TEST(PacketInfo, CompactWithoutPayload) {
  EXPECT_LE(sizeof(PacketInfo), 40u);
  PacketInfo p;
  EXPECT_TRUE(p.Transport_payload.empty());
  std::uint8_t bytes[] = {1, 2, 3};
  p.Transport_payload = Payload::Copy(bytes);
  ASSERT_EQ(p.Transport_payload.size(), 3u);
  EXPECT_EQ(p.Transport_payload.view()[2], 3);
}

}  // namespace
}  // namespace commons
