#include <gtest/gtest.h>

#include <algorithm>

#include "commons/tcp_reassembly.h"
#include "support/fixtures.h"

namespace commons {
namespace {

using testsupport::Bytes;

struct Seg {
  std::uint32_t seq;
  Bytes payload;
};

// Packet records with payload and sequence number, viewed as the extractors see them.
class Packets {
 public:
  explicit Packets(const std::vector<Seg>& segs) {
    recs_.resize(segs.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
      recs_[i].TCP_SEQ = segs[i].seq;
      if (!segs[i].payload.empty()) recs_[i].Transport_payload = Payload::Copy(segs[i].payload);
      refs_.push_back(&recs_[i]);
    }
  }
  PacketView view() const { return refs_; }

 private:
  std::vector<PacketInfo> recs_;
  PacketRefs refs_;
};

TcpStream Reassemble(const std::vector<Seg>& segs) { return reassemble_tcp(Packets(segs).view()); }

bool Refused(const TcpStream& r) { return r.stream.empty() && r.present.empty(); }

TEST(ReassembleTcp, RefusesWithoutBytes) {
  EXPECT_TRUE(Refused(Reassemble({})));
  // Bare SYN and ACK records, whatever their sequence numbers.
  EXPECT_TRUE(Refused(Reassemble({{1000, {}}, {0xFFFFFFFF, {}}})));
}

TEST(ReassembleTcp, SingleByte) {
  TcpStream r = Reassemble({{42, {0x7A}}});
  EXPECT_EQ(r.stream, Bytes{0x7A});
  EXPECT_EQ(r.present, Bytes{1});
}

TEST(ReassembleTcp, RetransmissionAndOverlapMerge) {
  // A full retransmission and a partial overlap with equal bytes, out of order.
  TcpStream r = Reassemble({{105, {5, 6, 7, 8}}, {100, {0, 1, 2, 3, 4, 5}}, {100, {0, 1, 2, 3, 4, 5}}, {102, {2, 3}}});
  EXPECT_EQ(r.stream, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(std::all_of(r.present.begin(), r.present.end(), [](auto f) { return f == 1; }));
}

TEST(ReassembleTcp, DisagreementRefusesInEitherOrder) {
  const Seg a{100, {1, 2, 3, 4}};
  const Seg b{103, {9, 5, 6}};  // position 103 holds 4 in a, 9 in b
  EXPECT_TRUE(Refused(Reassemble({a, b})));
  EXPECT_TRUE(Refused(Reassemble({b, a})));
  // A disagreement in a piece fully covered by an earlier, longer one.
  EXPECT_TRUE(Refused(Reassemble({{100, {1, 2, 3, 4, 5, 6}}, {102, {3, 0}}})));
  // A short early piece, then a long one overlapping it and a third one beyond it.
  EXPECT_TRUE(Refused(Reassemble({{100, {1}}, {100, {1, 2, 3, 4, 5}}, {104, {6}}})));
}

TEST(ReassembleTcp, HoleIsZeroAndAbsent) {
  TcpStream r = Reassemble({{1010 + 3, {4, 5}}, {1000, {1, 2, 3}}});
  ASSERT_EQ(r.stream.size(), 15u);
  EXPECT_EQ(r.stream[0], 1);
  EXPECT_EQ(r.stream[13], 4);
  for (std::size_t k = 3; k < 13; ++k) {
    EXPECT_EQ(r.stream[k], 0);
    EXPECT_EQ(r.present[k], 0);
  }
  EXPECT_EQ(r.present[2], 1);
  EXPECT_EQ(r.present[14], 1);
}

TEST(ReassembleTcp, SpanLimit) {
  // Bytes at the two ends of exactly 1048576 positions are kept; one more refuses.
  TcpStream ok = Reassemble({{5000, {1}}, {5000 + 1048575, {2}}});
  ASSERT_EQ(ok.stream.size(), 1048576u);
  EXPECT_EQ(ok.stream.back(), 2);
  EXPECT_EQ(std::count(ok.present.begin(), ok.present.end(), 1), 2);
  EXPECT_TRUE(Refused(Reassemble({{5000, {1}}, {5000 + 1048576, {2}}})));
}

TEST(ReassembleTcp, NoWraparoundAcrossTheSequenceSpace) {
  // A 32-byte payload whose last 16 bytes land on positions 0 to 15.
  EXPECT_TRUE(Refused(Reassemble({{0xFFFFFFF0u, Bytes(32, 0x41)}})));
  // The same bytes in two packets on either side of the wrap.
  EXPECT_TRUE(Refused(Reassemble({{0xFFFFFFF0u, Bytes(16, 0x41)}, {0, Bytes(16, 0x42)}})));
  // Ending exactly at the top position is fine.
  TcpStream r = Reassemble({{0xFFFFFFF0u, Bytes(16, 0x41)}});
  EXPECT_EQ(r.stream.size(), 16u);
}

TEST(ReassembleTcp, ManyPacketsBeyondTheUsualTwenty) {
  std::vector<Seg> segs;
  Bytes want;
  for (std::uint32_t i = 0; i < 40; ++i) {
    segs.push_back({7 + i * 3, {static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(i + 1)}});
    want.insert(want.end(), {static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(i + 1)});
  }
  std::reverse(segs.begin(), segs.end());
  EXPECT_EQ(Reassemble(segs).stream, want);
}

}  // namespace
}  // namespace commons
