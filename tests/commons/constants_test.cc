/*
 * Pins the commons constants, the outcome code texts and the defaults of a new Flow and PacketInfo
 * against fixed values. The outcome test walks every code from 0 up to kOutcomeCount. Each code
 * needs its own text, an empty text only for kOutcomeNone, a lookup back from its text, equality
 * with that text and the same text on a stream. The reason and split codes are then matched to
 * their exact strings, so renaming any output text fails here.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "commons/data.h"
#include "commons/ts_sanity.h"

namespace commons {
namespace {

TEST(Constants, DefaultsAndTables) {
  EXPECT_EQ(MIN_FLOW_PACKETS, 3);
  EXPECT_EQ(MIN_FLOW_DURATION, 0);
  // The table is compared byte for byte with the exported QuicSalt, so any change to a single byte
  // fails this test.
  const std::array<std::uint8_t, 20> salt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  EXPECT_EQ(QuicSalt, salt);
  // The floor is a whole count of seconds scaled by 1e9, so it is held in nanoseconds.
  EXPECT_EQ(epochFloor, 1577836800LL * 1000000000LL);
}

// The outcome texts that the outputs carry: every code has its own text and comes back from
// it, and the reason codes are exactly the eight that rows may show.
TEST(OutcomeTexts, EachCodeHasItsOwnText) {
  std::set<std::string_view> seen;
  for (int i = 0; i < kOutcomeCount; ++i) {
    const auto code = static_cast<Outcome>(i);
    const std::string_view text = Text(code);
    // kOutcomeNone is the only code whose text may be empty. Any other code with an empty text
    // fails here.
    EXPECT_EQ(text.empty(), code == kOutcomeNone) << i;
    // The set rejects a second insert of the same text, so no two codes can share one.
    EXPECT_TRUE(seen.insert(text).second) << "text used twice: " << text;
    EXPECT_EQ(OutcomeFromText(text), code) << text;
    // A code compares equal to its own text directly, without a Text call on this side.
    EXPECT_EQ(code, text);
    std::ostringstream os;
    os << code;
    EXPECT_EQ(os.str(), text);
  }
  // The lookup is exact. A trailing space already makes it find no code.
  EXPECT_EQ(OutcomeFromText("clienthello "), std::nullopt);
  // One past the last code gives an empty text rather than failing.
  EXPECT_EQ(Text(kOutcomeCount), "");

  const std::vector<std::string_view> reasons = {Text(kReasonClientHello),        Text(kReasonCarry),
                                                 Text(kReasonCarryRefused),       Text(kReasonNotTLS),
                                                 Text(kReasonNoClientHello),      Text(kReasonUnlinkableMigration),
                                                 Text(kReasonUnsupportedVersion), Text(kReasonChParseFailed)};
  EXPECT_EQ(reasons,
            (std::vector<std::string_view>{"clienthello", "carry", "carry_refused", "not_tls", "no_clienthello",
                                           "unlinkable_migration", "unsupported_version", "ch_parse_failed"}));
  EXPECT_EQ(Text(kSplitFirst), "first");
  EXPECT_EQ(Text(kSplitSynReuse), "syn_reuse");
  EXPECT_EQ(Text(kSplitSecondCh), "second_ch");
}

TEST(Flow, NewFlowDefaults) {
  Flow f;
  EXPECT_EQ(f.SNI, "na");
  EXPECT_EQ(f.ALPN, "");
  EXPECT_EQ(f.Reason, "");
  EXPECT_EQ(f.SplitReason, "first");
  EXPECT_FALSE(f.FreshSyn);
  EXPECT_FALSE(f.HasClientSeq);
  EXPECT_TRUE(f.Packets.empty());
}

TEST(PacketInfo, CompactWithoutPayload) {
  // PacketInfo must stay within 40 bytes. The payload's bytes are reached through its Payload
  // member, as the view check below reads them.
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
