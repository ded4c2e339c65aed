// The QUIC versions whose client Initials can be read: which versions a run reads, the keys
// and packet-type bits of each, checked against published vectors.
#include <gtest/gtest.h>

#include <string>

#include "commons/quic_parser.h"
#include "commons/quic_sni_extractor.h"
#include "commons/quic_versions.h"
#include "quic_fixture.h"

namespace commons {
namespace {

using quictest::Bytes;
using quictest::FromHex;

using quictest::B;

TEST(QuicVersions, WhichVersionsAreRead) {
  struct Case {
    std::uint32_t version;
    bool byDefault, withAll;
  };
  const Case cases[] = {
      {0x00000001, true, true},   {0x6b3343cf, false, true},  // version 2
      {0xff000016, false, false},                             // draft 22: before the drafts read
      {0xff000017, false, true},  {0xff00001d, false, true},
      {0xff000022, false, true},  {0xff000023, false, false},  // no such draft
      {0x00000000, false, false},                              // version negotiation
      {0x0a1a2a3a, false, false},                              // reserved for greasing
      {0xfaceb002, false, false}, {0x00000002, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadsQuicVersion(c.version, QuicVersions::kVersion1), c.byDefault) << std::hex << c.version;
    EXPECT_EQ(ReadsQuicVersion(c.version, QuicVersions::kAll), c.withAll) << std::hex << c.version;
  }
}

// Client Initial secrets and keys for DCID 8394c8f03e515708: RFC 9001 Appendix A.1,
// RFC 9369 Appendix A.1, and the vectors of the drafts that introduced the other two salts
// (draft-ietf-quic-tls-23 and -29), for the first and last draft of each salt.
TEST(QuicVersions, ClientInitialKeysOfEachVersion) {
  struct Vectors {
    const char* secret;
    const char* key;
    const char* iv;
    const char* hp;
  };
  const Vectors v1{"c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
                   "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"};
  const Vectors v2{"14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b",
                   "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"};
  const Vectors d29{"0088119288f1d866733ceeed15ff9d50902cf82952eee27e9d4d4918ea371d87",
                    "175257a31eb09dea9366d8bb79ad80ba", "6b26114b9cba2b63a9e8dd4f", "9ddd12c994c0698b89374a9c077a3077"};
  const Vectors d23{"fda3953aecc040e48b34e27ef87de3a6098ecf0e38b7e032c5c57bcbd5975b84",
                    "af7fd7efebd21878ff66811248983694", "8681359410a70bb9c92f0420", "a980b8b4fb7d9fbc13e814c23164253d"};
  const std::pair<std::uint32_t, const Vectors*> cases[] = {
      {0x00000001, &v1},  {0x6b3343cf, &v2},  {0xff000017, &d23}, {0xff00001c, &d23},
      {0xff00001d, &d29}, {0xff000020, &d29}, {0xff000021, &v1},  {0xff000022, &v1},
  };
  const Bytes dcid = quictest::Rfc9001Dcid();
  for (const auto& [version, want] : cases) {
    const QuicVersionLayout& layout = QuicLayoutFor(version, QuicVersions::kAll);
    const Bytes secret = hkdfExpandLabel(hkdfExtract(layout.salt, dcid), "client in", 32);
    EXPECT_EQ(secret, FromHex(want->secret)) << std::hex << version;
    const QuicInitialKeys k = layout.ClientInitialKeys(dcid);
    EXPECT_EQ(B(k.clientKey), FromHex(want->key)) << std::hex << version;
    EXPECT_EQ(B(k.clientIV), FromHex(want->iv)) << std::hex << version;
    EXPECT_EQ(B(k.hpKey), FromHex(want->hp)) << std::hex << version;
    // A run reading version 1 only gives every version version 1's keys.
    const QuicInitialKeys dflt = QuicLayoutFor(version, QuicVersions::kVersion1).ClientInitialKeys(dcid);
    EXPECT_EQ(B(dflt.clientKey), FromHex(v1.key)) << std::hex << version;
  }
}

TEST(QuicVersions, LongHeaderTypeBits) {
  using T = QuicLongType;
  const T v1Types[] = {T::kInitial, T::kZeroRtt, T::kHandshake, T::kRetry};
  const T v2Types[] = {T::kRetry, T::kInitial, T::kZeroRtt, T::kHandshake};
  for (int bits = 0; bits < 4; ++bits) {
    const std::uint8_t first = static_cast<std::uint8_t>(0xC0 | (bits << 4) | 0x0F);
    const Bytes v1 = {first, 0x00, 0x00, 0x00, 0x01, 0x00};
    const Bytes v2 = {first, 0x6b, 0x33, 0x43, 0xcf, 0x00};
    const Bytes draft = {first, 0xff, 0x00, 0x00, 0x1d, 0x00};
    const Bytes cut = {first, 0x6b, 0x33};  // too short to show its version
    EXPECT_EQ(QuicLongHeaderType(v1, QuicVersions::kAll), v1Types[bits]) << bits;
    EXPECT_EQ(QuicLongHeaderType(draft, QuicVersions::kAll), v1Types[bits]) << bits;
    EXPECT_EQ(QuicLongHeaderType(v2, QuicVersions::kAll), v2Types[bits]) << bits;
    EXPECT_EQ(QuicLongHeaderType(v2, QuicVersions::kVersion1), v1Types[bits]) << bits;
    EXPECT_EQ(QuicLongHeaderType(cut, QuicVersions::kAll), v1Types[bits]) << bits;
  }
}

// The published version 2 client Initial opens with the version 2 salt, labels and type
// bits, and holds the ClientHello of RFC 9001's; a run reading version 1 only cannot open it.
TEST(QuicVersions, Rfc9369ClientInitial) {
  const Bytes pkt = quictest::Rfc9369ClientInitial();
  ASSERT_EQ(pkt.size(), 1200u);
  const Bytes frame = quictest::Rfc9001CryptoFrame();

  QUIC_LH_PARSED r = quic_long_header_parser(pkt, QuicVersions::kAll);
  ASSERT_TRUE(r.valid);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].offset, 0);
  EXPECT_EQ(B(r.frames[0].payload), Bytes(frame.begin() + 4, frame.end()));
  EXPECT_FALSE(quic_long_header_parser(pkt, QuicVersions::kVersion1).valid);

  // The test-side builder seals version 2 exactly as published, so the fixtures built with
  // it below stand for real version 2 and draft packets.
  quictest::InitialSpec s;
  s.version = kQuicVersion2;
  s.type = 1;
  s.ownVersionKeys = true;
  s.frames = frame;
  s.padTo = 1162;
  EXPECT_EQ(quictest::BuildInitial(s), pkt);

  const auto packets = quictest::Packets({pkt});
  const TLS_CH_Parsed all = QUIC_SNI_extractor(quictest::Refs(packets), QuicVersions::kAll);
  ASSERT_TRUE(all.Valid);
  EXPECT_EQ(all.SNIs, std::vector<std::string>{"example.com"});
  EXPECT_EQ(all.ALPN, std::vector<std::string>{"alpn"});
  EXPECT_EQ(QUIC_SNI_extractor(quictest::Refs(packets)).FailureDetail, ChFailure::kQuicV2);
}

}  // namespace
}  // namespace commons
