/*
 * Drives the QUIC parsing layer from the bottom up. The layers are varint reading, reading
 * connection IDs from long headers, walking decrypted frames, opening a whole Initial with
 * quic_long_header_parser, and stitching CRYPTO data from many packets into one stream with
 * StitchQuicCryptoStream. Packets are sealed by the fixture, so a case that fails to open points
 * at the parser, not at the input. Table-driven cases print their name on mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "commons/quic_parser.h"
#include "quic_fixture.h"

namespace commons {
namespace {

using quictest::BuildInitial;
using quictest::Bytes;
using quictest::CryptoFrame;
using quictest::FromHex;
using quictest::InitialSpec;

// Fills byte i with start + 13·i modulo 256, e.g. Seq(3, 1) gives 1, 14, 27, so swapped or shifted
// bytes show up in comparisons.
Bytes Seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * 13);
  return b;
}

TEST(QuicVarInt, Rfc9000Examples) {
  struct Case {
    const char* hex;
    std::uint64_t value;
    std::size_t next;
  };
  // next is the cursor offset after the read, which shows how many bytes the encoding used.
  const Case cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ULL, 8},
      {"9d7f3e7d", 494878333, 4},
      {"7bbd", 15293, 2},
      {"25", 37, 1},
      {"4025", 37, 2},  // a longer encoding than needed is the same value
      {"ffffffffffffffff", (1ULL << 62) - 1, 8},
      {"25ff", 37, 1},  // the bytes after the encoding are not read
  };
  for (const Case& c : cases) {
    const Bytes b = FromHex(c.hex);
    capture::ByteCursor cur(b);
    std::uint64_t v = 0;
    EXPECT_TRUE(ReadQuicVarInt(cur, &v)) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
    EXPECT_EQ(cur.offset(), c.next) << c.hex;
  }
}

TEST(QuicVarInt, CutShortFailsWithoutMoving) {
  const Bytes b = FromHex("0140");  // a one-byte 1, then a two-byte encoding with one byte left
  capture::ByteCursor cur(b);
  std::uint64_t v = 99;
  ASSERT_TRUE(ReadQuicVarInt(cur, &v));
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(cur.offset(), 1u);
  EXPECT_FALSE(ReadQuicVarInt(cur, &v));
  // A failed read sets the output to 0 and leaves the cursor where it was, so callers can tell it
  // from a good read without rewinding.
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(cur.offset(), 1u);

  // Each input is shorter than the size its first byte's prefix asks for, and the empty input has
  // no prefix at all.
  for (const char* hex : {"", "c0000000000000", "800000", "40"}) {
    const Bytes short_ = FromHex(hex);
    capture::ByteCursor c(short_);
    v = 99;
    EXPECT_FALSE(ReadQuicVarInt(c, &v)) << hex;
    EXPECT_EQ(v, 0u) << hex;
    EXPECT_EQ(c.offset(), 0u) << hex;
  }
}

TEST(QuicLongHeader, ConnectionIds) {
  // DCID lengths 21 and 255 are past the 20 that version 1 allows, yet the reader takes any length
  // byte and reads that many bytes.
  for (std::size_t d : {0u, 8u, 20u, 21u, 255u}) {
    for (std::size_t s : {0u, 5u, 255u}) {
      Bytes p = FromHex("c000000001");
      p.push_back(static_cast<std::uint8_t>(d));
      const Bytes dcid = Seq(d, 1);
      const Bytes scid = Seq(s, 100);
      p.insert(p.end(), dcid.begin(), dcid.end());
      p.push_back(static_cast<std::uint8_t>(s));
      p.insert(p.end(), scid.begin(), scid.end());
      auto [dv, dok] = QuicLongHeaderDCID(p);
      ASSERT_TRUE(dok) << d;
      EXPECT_EQ(Bytes(dv.begin(), dv.end()), dcid);
      if (d > 0) {
        // Offset 6 is one header byte, four version bytes and the length byte; the view points
        // into the payload, not into a copy.
        EXPECT_EQ(dv.data(), p.data() + 6);  // refers into the payload
      }
      auto [sv, sok] = QuicLongHeaderSCID(p);
      ASSERT_TRUE(sok) << d << " " << s;
      EXPECT_EQ(Bytes(sv.begin(), sv.end()), scid);

      // One byte short fails the SCID; the DCID before it still reads.
      const Bytes cut(p.begin(), p.end() - 1);
      EXPECT_EQ(QuicLongHeaderSCID(cut).second, false);
      EXPECT_TRUE(QuicLongHeaderDCID(cut).second);
    }
  }
  // Neither reader checks the version; both need both header-form bits.
  EXPECT_TRUE(QuicLongHeaderDCID(FromHex("c0000000000100")).second);
  // These inputs each miss one header-form bit or end right after the DCID or before the SCID
  // length byte.
  EXPECT_FALSE(QuicLongHeaderDCID(FromHex("80000000010100")).second);
  EXPECT_FALSE(QuicLongHeaderSCID(FromHex("40000000010000")).second);
  EXPECT_FALSE(QuicLongHeaderDCID(FromHex("c000000001")).second);
  EXPECT_FALSE(QuicLongHeaderSCID(FromHex("c00000000100")).second);
}

// The walk skips PADDING and PING, collects CRYPTO frames, and must reach the end; a CRYPTO frame
// is needed for ok. Frames read before a failure stay in the result, as the overrun cases count 1,
// while an ACK before any CRYPTO frame fails with none.
TEST(QuicFrames, Walk) {
  struct Case {
    const char* name;
    Bytes plain;
    bool ok;
    std::size_t frames;
  };
  // Type, offset 0 and length 5 take one byte each, so this frame is 8 bytes.
  const Bytes crypto = CryptoFrame(0, FromHex("0102030405"));
  const Case cases[] = {
      {"padding only", Bytes(50, 0), false, 0},
      {"empty", {}, false, 0},
      {"ack first", testsupport::Concat({FromHex("0200000000"), crypto}), false, 0},
      {"crypto then ack", testsupport::Concat({crypto, FromHex("0200000000")}), true, 1},
      {"ping padding crypto padding", testsupport::Concat({FromHex("010000"), crypto, Bytes(9, 0)}), true, 1},
      {"two crypto", testsupport::Concat({crypto, CryptoFrame(5, FromHex("aa"))}), true, 2},
      {"crypto then overrun", testsupport::Concat({crypto, FromHex("060003aabb")}), false, 1},
      {"crypto length unreadable", testsupport::Concat({crypto, FromHex("0600")}), false, 1},
      {"crypto offset unreadable", testsupport::Concat({crypto, FromHex("0680")}), false, 1},
      {"type unreadable", testsupport::Concat({crypto, FromHex("40")}), false, 1},
      {"empty crypto counts", FromHex("060000"), true, 1},
      {"huge length", FromHex("0600ffffffffffffffff"), false, 0},
  };
  for (const Case& c : cases) {
    auto [frames, ok] = parse_quic_plain_text(c.plain);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(frames.size(), c.frames) << c.name;
  }
  // An offset of 1 << 40 needs the eight-byte varint and must come back unchanged as a signed
  // offset.
  const Bytes plain = testsupport::Concat({crypto, CryptoFrame(1ULL << 40, FromHex("aa"))});
  auto [frames, ok] = parse_quic_plain_text(plain);
  ASSERT_TRUE(ok);
  EXPECT_EQ(frames[0].offset, 0);
  EXPECT_EQ(Bytes(frames[0].payload.begin(), frames[0].payload.end()), FromHex("0102030405"));
  EXPECT_EQ(frames[1].offset, 1LL << 40);
}

TEST(QuicInitialParser, Rfc9001ClientInitial) {
  const Bytes pkt = quictest::Rfc9001ClientInitial();
  QUIC_LH_PARSED r = quic_long_header_parser(pkt);
  ASSERT_TRUE(r.valid);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].offset, 0);
  const Bytes frame = quictest::Rfc9001CryptoFrame();
  // The payload starts 4 bytes into the frame, past its type byte, one-byte offset and two-byte
  // length.
  EXPECT_EQ(Bytes(r.frames[0].payload.begin(), r.frames[0].payload.end()), Bytes(frame.begin() + 4, frame.end()));
  // The frames stay readable after the result is moved.
  QUIC_LH_PARSED moved = std::move(r);
  EXPECT_EQ(moved.frames[0].payload[0], 0x01);
}

TEST(QuicInitialParser, HeaderVariants) {
  struct Case {
    const char* name;
    InitialSpec spec;
    bool valid;
  };
  // Each case starts from a 300-byte CRYPTO frame padded to 1000 bytes and applies only its own
  // edit, so one change decides validity.
  auto spec = [](auto edit) {
    InitialSpec s;
    s.frames = CryptoFrame(0, Seq(300));
    s.padTo = 1000;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"plain", spec([](InitialSpec&) {}), true},
      {"zero-length dcid", spec([](InitialSpec& s) { s.dcid = {}; }), true},
      {"21-byte dcid", spec([](InitialSpec& s) { s.dcid = Seq(21); }), true},
      {"255-byte dcid", spec([](InitialSpec& s) { s.dcid = Seq(255); }), true},
      {"scid and token", spec([](InitialSpec& s) {
         s.scid = Seq(8, 9);
         s.token = Seq(70, 3);
       }),
       true},
      {"1-byte packet number", spec([](InitialSpec& s) {
         s.pnLen = 1;
         s.packetNumber = 0;
       }),
       true},
      {"2-byte packet number", spec([](InitialSpec& s) {
         s.pnLen = 2;
         s.packetNumber = 0x1234;
       }),
       true},
      {"version 2 layout, v1 keys tried", spec([](InitialSpec& s) { s.version = 0x6b3343cf; }), true},
      {"0-RTT type", spec([](InitialSpec& s) { s.type = 1; }), false},
      {"handshake type", spec([](InitialSpec& s) { s.type = 2; }), false},
      {"keys of another dcid", spec([](InitialSpec& s) {
         s.useKeyDcid = true;
         s.keyDcid = Seq(8, 50);
       }),
       false},
      {"padding only", spec([](InitialSpec& s) { s.frames = {}; }), false},
      {"ack first", spec([](InitialSpec& s) {
         s.frames = testsupport::Concat({FromHex("0200000000"), s.frames});
       }),
       false},
  };
  for (const Case& c : cases) {
    const Bytes pkt = BuildInitial(c.spec);
    EXPECT_EQ(quic_long_header_parser(pkt).valid, c.valid) << c.name;
  }
}

// A version 2 packet carries the version 1 layout, so it reaches decryption, where the
// version 1 keys fail it; a version 2 sender's real keys (another salt) never apply.
TEST(QuicInitialParser, OtherVersionFailsAtDecryption) {
  InitialSpec s;
  s.frames = CryptoFrame(0, Seq(100));
  s.padTo = 1000;
  Bytes pkt = BuildInitial(s);
  // The version is rewritten after sealing; it is part of the associated data, so the tag no
  // longer matches.
  pkt[1] = 0x6b;
  pkt[2] = 0x33;
  pkt[3] = 0x43;
  pkt[4] = 0xcf;  // the version is part of the associated data
  EXPECT_FALSE(quic_long_header_parser(pkt).valid);
}

TEST(QuicInitialParser, EveryTruncationFails) {
  InitialSpec s;
  s.frames = CryptoFrame(0, Seq(200));
  s.token = Seq(3);
  const Bytes pkt = BuildInitial(s);
  ASSERT_TRUE(quic_long_header_parser(pkt).valid);
  // Every proper prefix, from empty to one byte short, must be rejected, including cuts inside the
  // tag.
  for (std::size_t n = 0; n < pkt.size(); ++n) {
    EXPECT_FALSE(quic_long_header_parser(std::span(pkt).first(n)).valid) << n;
  }
}

TEST(QuicInitialParser, CoalescedDatagrams) {
  InitialSpec s;
  s.frames = CryptoFrame(0, Seq(200));
  s.padTo = 300;
  const Bytes initial = BuildInitial(s);
  InitialSpec hs = s;
  hs.type = 2;  // Handshake, same layout apart from the token
  const Bytes handshake = BuildInitial(hs);

  // Only the leading packet of a datagram is parsed: an Initial first opens, while a Handshake
  // first makes the whole datagram invalid.
  QUIC_LH_PARSED first = quic_long_header_parser(testsupport::Concat({initial, handshake}));
  ASSERT_TRUE(first.valid);
  EXPECT_EQ(first.frames.size(), 1u);
  EXPECT_FALSE(quic_long_header_parser(testsupport::Concat({handshake, initial})).valid);
}

// The smallest Initial that can count: a 1-byte packet number and an empty CRYPTO frame
// leave exactly the 20 bytes after the packet-number offset that the sample needs.
TEST(QuicInitialParser, SmallestInitial) {
  InitialSpec s;
  s.pnLen = 1;
  s.packetNumber = 7;
  s.frames = FromHex("060000");
  const Bytes pkt = BuildInitial(s);
  // The header before the packet number is 18 bytes; 1 packet-number byte, the 3-byte empty CRYPTO
  // frame and the 16-byte tag make up the 20 bytes that the sample bound needs.
  ASSERT_EQ(pkt.size(), 18u + 20);
  QUIC_LH_PARSED r = quic_long_header_parser(pkt);
  ASSERT_TRUE(r.valid);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_TRUE(r.frames[0].payload.empty());
}

// Each inner vector is one packet and each pair one CRYPTO frame at that offset. Packet i gets
// packet number i and the DCID Seq(8, i·40), so every packet opens with keys of its own DCID.
std::vector<PacketInfo> InitialsWith(const std::vector<std::vector<std::pair<std::uint64_t, Bytes>>>& perPacket) {
  std::vector<Bytes> payloads;
  for (std::size_t i = 0; i < perPacket.size(); ++i) {
    InitialSpec s;
    for (const auto& [off, data] : perPacket[i]) {
      const Bytes f = CryptoFrame(off, data);
      s.frames.insert(s.frames.end(), f.begin(), f.end());
    }
    s.padTo = 1162;
    s.packetNumber = static_cast<std::uint32_t>(i);
    s.dcid = Seq(8, static_cast<std::uint8_t>(i * 40));  // each packet keyed by its own DCID
    payloads.push_back(BuildInitial(s));
  }
  return quictest::Packets(payloads);
}

TEST(QuicStitcher, Streams) {
  // 1500 bytes split at 1000, so the second half must land exactly after the first.
  const Bytes data = Seq(1500, 7);
  const Bytes a(data.begin(), data.begin() + 1000);
  const Bytes b(data.begin() + 1000, data.end());
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<std::uint64_t, Bytes>>> packets;
    std::optional<Bytes> want;
  };
  // A stream is returned only when it is contiguous from offset 0; a missing start, a hole or
  // nothing but empty frames gives nullopt, while overlapping ranges with equal bytes still join.
  const Case cases[] = {
      {"in order", {{{0, a}}, {{1000, b}}}, data},
      {"reversed", {{{1000, b}}, {{0, a}}}, data},
      {"frames out of order in one packet", {{{1000, b}, {0, a}}}, data},
      {"second alone", {{{1000, b}}}, std::nullopt},
      {"hole", {{{0, a}}, {{1200, Bytes(b.begin() + 200, b.end())}}}, std::nullopt},
      {"only empty frames", {{{0, {}}}, {{0, {}}}}, std::nullopt},
      {"overlap", {{{0, a}}, {{500, Bytes(data.begin() + 500, data.end())}}}, data},
      {"huge offset after a hole", {{{0, a}}, {{1ULL << 61, b}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto packets = InitialsWith(c.packets);
    const PacketRefs refs = quictest::Refs(packets);
    EXPECT_EQ(StitchQuicCryptoStream(refs).stream, c.want) << c.name;
  }
}

TEST(QuicStitcher, FirstByteSeenWins) {
  const Bytes first(100, 0xAA);
  const Bytes second(150, 0xBB);
  const auto packets = InitialsWith({{{0, first}}, {{0, second}}});
  const auto stream = StitchQuicCryptoStream(quictest::Refs(packets)).stream;
  ASSERT_TRUE(stream.has_value());
  // The first 100 bytes keep the first packet's 0xAA, and only bytes 100 to 149 come from the
  // longer second frame.
  Bytes want(150, 0xBB);
  std::fill(want.begin(), want.begin() + 100, 0xAA);
  EXPECT_EQ(*stream, want);
}

TEST(QuicStitcher, SkipsWhatDoesNotParse) {
  auto packets = InitialsWith({{{0, Seq(40)}}});
  // A short header, an empty payload and a truncated long header must all be skipped without
  // ending the scan.
  auto junk = quictest::Packets({FromHex("40aabbcc"), Bytes{}, FromHex("c00000000208")});
  std::vector<const PacketInfo*> refs = {&junk[0], &junk[1], &packets[0], &junk[2]};
  const QuicStitchResult r = StitchQuicCryptoStream(refs);
  // anyValidInitial reports that at least one packet opened, separately from whether a stream
  // could be built.
  EXPECT_TRUE(r.anyValidInitial);
  EXPECT_EQ(r.stream, std::optional<Bytes>(Seq(40)));
  const QuicStitchResult none = StitchQuicCryptoStream(quictest::Refs(junk));
  EXPECT_FALSE(none.anyValidInitial);
  EXPECT_FALSE(none.stream.has_value());
  // An empty list gives no stream.
  EXPECT_FALSE(StitchQuicCryptoStream({}).stream.has_value());
}

}  // namespace
}  // namespace commons
