/*
 * Tests the QUIC connection-ID index. Keys are the ID bytes as lower-case hex. RegisterQuicCid
 * keeps the first SNI and ALPN stored for a key, marks the key in quicCidCollision when a
 * different SNI arrives, and adds each length to quicCidLengths. LookupQuicCidCarry walks the
 * packets in order and reads a short-header ID starting at payload offset 1, trying the registered
 * lengths. The first hit decides the result: kCarryOk with the stored info, kAmbiguous with empty
 * info for a colliding key, or kNoMatch if no packet hits.
 */
#include "core/quic_cid_index.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace core {
namespace {

using testsupport::Bytes;
using testsupport::FromHex;

commons::PacketInfo Pkt(const Bytes& payload, std::uint8_t dir = 0) {
  commons::PacketInfo p;
  p.Direction = dir;
  p.Transport_payload = commons::Payload::Copy(payload);
  return p;
}

// Every packet gets direction 0, and list order matters because the lookup stops at the first
// packet that hits.
commons::PacketList Pkts(std::initializer_list<Bytes> payloads) {
  commons::PacketList l;
  for (const Bytes& b : payloads) l.push_back(Pkt(b));
  return l;
}

commons::SNIInfo Info(const std::string& sni, const std::string& alpn = "h3") {
  return commons::SNIInfo{sni, alpn, 0, false};
}

class QuicCidIndexTest : public ::testing::Test {
 protected:
  QuicCidIndex cids;
};

TEST_F(QuicCidIndexTest, KeyIsLowerCaseHex) {
  EXPECT_EQ(QuicCidKey(FromHex("00 0a ff 7B")), "000aff7b");
  EXPECT_EQ(QuicCidKey({}), "");
}

TEST_F(QuicCidIndexTest, EmptyIndexAnswersNothing) {
  auto [info, status] = cids.LookupQuicCidCarry(Pkts({FromHex("40 0102030405060708 aa"), FromHex("00 00")}));
  EXPECT_EQ(status, CidLookup::kNoMatch);
  EXPECT_EQ(info.SNI, "");
  EXPECT_EQ(info.ALPN, "");
}

// An empty key is dropped before its length is recorded, so length 7 never reaches quicCidLengths.
TEST_F(QuicCidIndexTest, EmptyKeyIsIgnoredWithItsLength) {
  cids.RegisterQuicCid("", 0, Info("a.example"));
  cids.RegisterQuicCid("", 7, Info("a.example"));
  EXPECT_TRUE(cids.quicCidToSNI.empty());
  EXPECT_TRUE(cids.quicCidLengths.empty());
}

TEST_F(QuicCidIndexTest, FirstRegistrationStaysAndDifferentNameMarksCollision) {
  cids.RegisterQuicCid("0102030405060708", 8, Info("a.example", "h3"));
  cids.RegisterQuicCid("0102030405060708", 8, Info("a.example", "h3-29"));  // same name, other ALPN
  EXPECT_TRUE(cids.quicCidCollision.empty());
  EXPECT_EQ(cids.quicCidToSNI.at("0102030405060708").ALPN, "h3");

  // A different SNI marks the key as colliding but leaves a.example stored. Registering a.example
  // again afterwards does not clear that mark.
  cids.RegisterQuicCid("0102030405060708", 8, Info("b.example", "x"));
  EXPECT_EQ(cids.quicCidCollision.count("0102030405060708"), 1u);
  EXPECT_EQ(cids.quicCidToSNI.at("0102030405060708").SNI, "a.example");
  cids.RegisterQuicCid("0102030405060708", 8, Info("a.example"));
  EXPECT_EQ(cids.quicCidToSNI.size(), 1u);
  EXPECT_EQ(cids.quicCidCollision.size(), 1u);
  EXPECT_EQ(cids.quicCidLengths, std::set<int>({8}));

  // 0x41 has the 0x80 bit clear, so bytes 1 to 8 form the key. Because that key collides, the
  // result is kAmbiguous and the info comes back empty.
  auto [info, status] = cids.LookupQuicCidCarry(Pkts({FromHex("41 0102030405060708 99")}));
  EXPECT_EQ(status, CidLookup::kAmbiguous);
  EXPECT_EQ(info.SNI, "");
}

TEST_F(QuicCidIndexTest, ShortHeaderCandidates) {
  cids.RegisterQuicCid("0102030405060708", 8, Info("a.example", "h3"));
  struct Case {
    const char* what;
    std::string payload;
    CidLookup status;
  };
  // For example, "40 01020304050607" is 8 bytes, one short of the 9 needed for the first byte plus
  // an 8-byte ID. 0xc0 has the 0x80 bit set, so it is not read as a short header.
  const Case cases[] = {
      {"empty payload", "", CidLookup::kNoMatch},
      {"one byte", "40", CidLookup::kNoMatch},
      {"long header bit set", "c0 0102030405060708 00", CidLookup::kNoMatch},
      {"8 bytes total is one short of first byte + ID", "40 01020304050607", CidLookup::kNoMatch},
      {"9 bytes: first byte + ID", "40 0102030405060708", CidLookup::kCarryOk},
      {"first byte 0x00 is tried like any short header", "00 0102030405060708 ffff", CidLookup::kCarryOk},
      {"ID not at offset 1", "40 00 0102030405060708", CidLookup::kNoMatch},
  };
  for (const Case& c : cases) {
    auto [info, status] = cids.LookupQuicCidCarry(Pkts({FromHex(c.payload)}));
    EXPECT_EQ(status, c.status) << c.what;
    if (c.status == CidLookup::kCarryOk) {
      EXPECT_EQ(info.SNI, "a.example") << c.what;
      EXPECT_EQ(info.ALPN, "h3") << c.what;
    }
  }
}

TEST_F(QuicCidIndexTest, FirstHitDecides) {
  // Lengths 4 and 8: the 4-byte prefix collides, the 8-byte ID is clean. Shorter first.
  cids.RegisterQuicCid("01020304", 4, Info("a.example"));
  cids.RegisterQuicCid("01020304", 4, Info("b.example"));
  cids.RegisterQuicCid("0102030405060708", 8, Info("c.example"));
  // With lengths {4, 8}, the 4-byte slice 01020304 is tried first. It collides, so the clean
  // 8-byte ID behind it is never reached.
  EXPECT_EQ(cids.LookupQuicCidCarry(Pkts({FromHex("40 0102030405060708")})).second, CidLookup::kAmbiguous);

  // A clean hit in an earlier packet wins over an ambiguous one later, and the reverse.
  cids.RegisterQuicCid("aabbccdd", 4, Info("d.example", "h3"));
  auto [info, status] = cids.LookupQuicCidCarry(Pkts({FromHex("40 aabbccdd"), FromHex("40 01020304")}));
  EXPECT_EQ(status, CidLookup::kCarryOk);
  EXPECT_EQ(info.SNI, "d.example");
  EXPECT_EQ(cids.LookupQuicCidCarry(Pkts({FromHex("40 01020304"), FromHex("40 aabbccdd")})).second, CidLookup::kAmbiguous);

  // An unknown ID in the first packet, a registered one in the second.
  auto [info2, status2] = cids.LookupQuicCidCarry(Pkts({FromHex("40 99999999 9999"), FromHex("40 aabbccdd 00")}));
  EXPECT_EQ(status2, CidLookup::kCarryOk);
  EXPECT_EQ(info2.SNI, "d.example");
}

TEST_F(QuicCidIndexTest, LongIdsAreNotCapped) {
  Bytes id(25);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The ID runs 0xA0 to 0xB8 and is registered with length 25. The payload of 26 bytes leaves
  // exactly 25 bytes after the first one.
  cids.RegisterQuicCid(QuicCidKey(id), 25, Info("long.example"));
  Bytes payload = {0x40};
  payload.insert(payload.end(), id.begin(), id.end());
  auto [info, status] = cids.LookupQuicCidCarry(Pkts({payload}));
  EXPECT_EQ(status, CidLookup::kCarryOk);
  EXPECT_EQ(info.SNI, "long.example");
}

}  // namespace
}  // namespace core
