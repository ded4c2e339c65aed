// Test-side builders for QUIC client Initials: protection applied with OpenSSL
// through the shared test-side sealing (support/quic_seal.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commons/packet_list.h"
#include "commons/quic_crypto.h"
#include "support/fixtures.h"
#include "support/quic_seal.h"

namespace quictest {

using testsupport::Bytes;
using testsupport::FromHex;

// Any container of bytes (a key, an IV, a derived secret) as Bytes, to compare with FromHex.
template <typename C>
Bytes B(const C& c) {
  // The bytes are copied, so the comparison no longer depends on the source's container type.
  return Bytes(c.begin(), c.end());
}

// RFC 9001 Appendix A.2: the client's CRYPTO frame (a ClientHello for "example.com").
inline Bytes Rfc9001CryptoFrame() {
  return FromHex(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
      "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
      "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
      "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
      "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
      "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
      "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
      "75300901100f088394c8f03e51570806048000ffff");
}
// This 8-byte DCID is the fixture's default, and its keys seal the default Initial.
inline Bytes Rfc9001Dcid() { return FromHex("8394c8f03e515708"); }

// Writes a QUIC variable-length integer whose top two bits give its size in bytes: 1, 2, 4 or 8.
// For example, 15293 is at least 64 and below 16384, so it becomes 0x40 | 0x3b = 0x7b, then 0xbd.
inline void PutVarInt(Bytes& b, std::uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    b.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    b.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 30)) {
    // The four-byte form puts 0x80 in its first byte, above the value's top bits.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
  } else {
    // The eight-byte form puts 0xC0 in its first byte.
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((i == 7 ? 0xC0 : 0) | (v >> (8 * i))));
  }
}

// One CRYPTO frame (type, offset, length, data).
inline Bytes CryptoFrame(std::uint64_t offset, const Bytes& data) {
  // The offset and length go out as varints, so an offset such as 1 << 40 takes the eight-byte
  // form.
  Bytes f{0x06};
  PutVarInt(f, offset);
  PutVarInt(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// With the defaults, the header is version 1 with the 8-byte DCID, an empty SCID and an empty
// token, and it carries packet number 2 in 4 bytes, which puts the packet number at offset 18.
struct InitialSpec {
  std::uint32_t version = 1;
  // Shifted into bits 4–5 of byte 0; 0 is an Initial and 2 a Handshake in the version 1 layout.
  std::uint8_t type = 0;  // long-header type bits
  Bytes dcid = Rfc9001Dcid();
  Bytes scid;
  Bytes token;
  std::uint32_t packetNumber = 2;
  // Stored in byte 0 as pnLen - 1, so it must be 1 to 4.
  int pnLen = 4;
  Bytes frames;           // plaintext frames
  std::size_t padTo = 0;  // PADDING appended so the plaintext reaches this size
  // Only read when useKeyDcid is set; the header still carries dcid, which lets a packet go to one
  // DCID while sealed with another's keys.
  Bytes keyDcid;          // DCID to derive keys from when not the header's own
  bool useKeyDcid = false;
  // Sealed with the salt and labels of the version's own layout (as --all-quic-versions
  // reads it) instead of version 1's.
  bool ownVersionKeys = false;
};

// Builds the protected packet: header, 2-byte Length, AEAD seal, header protection.
inline Bytes BuildInitial(const InitialSpec& s) {
  Bytes plain = s.frames;
  // PADDING is zero bytes, so resizing with 0x00 appends PADDING frames; a plaintext already at or
  // above padTo is left as is.
  if (plain.size() < s.padTo) plain.resize(s.padTo, 0x00);
  Bytes h;
  // 0xC0 sets both header-form bits, the type goes into bits 4–5, and pnLen - 1 into the low two
  // bits, before sealing masks them.
  h.push_back(static_cast<std::uint8_t>(0xC0 | (s.type << 4) | (s.pnLen - 1)));
  testsupport::PutU32BE(h, s.version);
  // The DCID length is a single byte, which is how the tests build 21- and 255-byte DCIDs.
  h.push_back(static_cast<std::uint8_t>(s.dcid.size()));
  h.insert(h.end(), s.dcid.begin(), s.dcid.end());
  h.push_back(static_cast<std::uint8_t>(s.scid.size()));
  h.insert(h.end(), s.scid.begin(), s.scid.end());
  PutVarInt(h, s.token.size());
  h.insert(h.end(), s.token.begin(), s.token.end());
  // Length counts the packet number, the plaintext and the 16-byte tag; for the RFC packet, 4 +
  // 1162 + 16 = 1182 gives the bytes 0x44 0x9e.
  const std::size_t length = s.pnLen + plain.size() + 16;
  // Always the two-byte varint form, so the length must stay below 16384.
  h.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  h.push_back(static_cast<std::uint8_t>(length));
  // Recorded before the packet number is appended, so it points at the packet number's first byte
  // (18 for the defaults).
  const std::size_t pnOffset = h.size();
  // The packet number is written big-endian in its low pnLen bytes, so higher bytes are dropped
  // when pnLen is short.
  for (int i = s.pnLen - 1; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(s.packetNumber >> (8 * i)));

  // A null layout seals with version 1's salt and labels whatever the header's version; the keys
  // come from keyDcid only when useKeyDcid is set.
  return testsupport::SealClientInitial(
      std::move(h), pnOffset, s.pnLen, s.packetNumber, plain, s.useKeyDcid ? s.keyDcid : s.dcid,
      s.ownVersionKeys ? &commons::QuicLayoutFor(s.version, commons::QuicVersions::kAll) : nullptr);
}

// The client Initial of RFC 9001 Appendix A.2 (1200 bytes).
inline Bytes Rfc9001ClientInitial() {
  InitialSpec s;
  s.frames = Rfc9001CryptoFrame();
  // Padding to 1162 makes the sealed packet 22 + 1162 + 16 = 1200 bytes.
  s.padTo = 1162;
  return BuildInitial(s);
}

// RFC 9369 Appendix A.2: the same client Initial as RFC 9001's, protected as version 2
// (1200 bytes, as published).
inline Bytes Rfc9369ClientInitial() {
  return FromHex(
      "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485"
      "dd04de806071bf03dceebfa162e75d6c96058bdbfb127cdfcbf903388e99ad04"
      "9f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f17ac2053d21f57c5d"
      "250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a"
      "12834e3f249a78d395e0d18f4d766004f1a2674802a747eaa901c3f10cda5500"
      "cb9122faa9f1df66c392079a1b40f0de1c6054196a11cbea40afb6ef5253cd68"
      "18f6625efce3b6def6ba7e4b37a40f7732e093daa7d52190935b8da58976ff33"
      "12ae50b187c1433c0f028edcc4c2838b6a9bfc226ca4b4530e7a4ccee1bfa2a3"
      "d396ae5a3fb512384b2fdd851f784a65e03f2c4fbe11a53c7777c023462239dd"
      "6f7521a3f6c7d5dd3ec9b3f233773d4b46d23cc375eb198c63301c21801f6520"
      "bcfb7966fc49b393f0061d974a2706df8c4a9449f11d7f3d2dcbb90c6b877045"
      "636e7c0c0fe4eb0f697545460c806910d2c355f1d253bc9d2452aaa549e27a1f"
      "ac7cf4ed77f322e8fa894b6a83810a34b361901751a6f5eb65a0326e07de7c12"
      "16ccce2d0193f958bb3850a833f7ae432b65bc5a53975c155aa4bcb4f7b2c4e5"
      "4df16efaf6ddea94e2c50b4cd1dfe06017e0e9d02900cffe1935e0491d77ffb4"
      "fdf85290fdd893d577b1131a610ef6a5c32b2ee0293617a37cbb08b847741c3b"
      "8017c25ca9052ca1079d8b78aebd47876d330a30f6a8c6d61dd1ab5589329de7"
      "14d19d61370f8149748c72f132f0fc99f34d766c6938597040d8f9e2bb522ff9"
      "9c63a344d6a2ae8aa8e51b7b90a4a806105fcbca31506c446151adfeceb51b91"
      "abfe43960977c87471cf9ad4074d30e10d6a7f03c63bd5d4317f68ff325ba3bd"
      "80bf4dc8b52a0ba031758022eb025cdd770b44d6d6cf0670f4e990b22347a7db"
      "848265e3e5eb72dfe8299ad7481a408322cac55786e52f633b2fb6b614eaed18"
      "d703dd84045a274ae8bfa73379661388d6991fe39b0d93debb41700b41f90a15"
      "c4d526250235ddcd6776fc77bc97e7a417ebcb31600d01e57f32162a8560cacc"
      "7e27a096d37a1a86952ec71bd89a3e9a30a2a26162984d7740f81193e8238e61"
      "f6b5b984d4d3dfa033c1bb7e4f0037febf406d91c0dccf32acf423cfa1e70710"
      "10d3f270121b493ce85054ef58bada42310138fe081adb04e2bd901f2f13458b"
      "3d6758158197107c14ebb193230cd1157380aa79cae1374a7c1e5bbcb80ee23e"
      "06ebfde206bfb0fcbc0edc4ebec309661bdd908d532eb0c6adc38b7ca7331dce"
      "8dfce39ab71e7c32d318d136b6100671a1ae6a6600e3899f31f0eed19e3417d1"
      "34b90c9058f8632c798d4490da4987307cba922d61c39805d072b589bd52fdf1"
      "e86215c2d54e6670e07383a27bbffb5addf47d66aa85a0c6f9f32e59d85a44dd"
      "5d3b22dc2be80919b490437ae4f36a0ae55edf1d0b5cb4e9a3ecabee93dfc6e3"
      "8d209d0fa6536d27a5d6fbb17641cde27525d61093f1b28072d111b2b4ae5f89"
      "d5974ee12e5cf7d5da4d6a31123041f33e61407e76cffcdcfd7e19ba58cf4b53"
      "6f4c4938ae79324dc402894b44faf8afbab35282ab659d13c93f70412e85cb19"
      "9a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96b"
      "a18b2faa745b6fe189cf772a9f84cbfc");
}

// A ClientHello handshake message with the given server names and ALPN protocols.
inline Bytes ClientHello(const std::vector<std::string>& names, const std::vector<std::string>& alpn) {
  // Builds a TLS 1.3 style ClientHello with only the extensions asked for: server_name when names
  // are given, ALPN when protocols are given, in that order.
  Bytes ext;
  if (!names.empty()) {
    Bytes list;
    for (const auto& n : names) {
      // Name type 0 is host_name; each entry is that byte, a two-byte length and the name.
      list.push_back(0);
      testsupport::PutU16BE(list, static_cast<std::uint16_t>(n.size()));
      list.insert(list.end(), n.begin(), n.end());
    }
    testsupport::PutU16BE(ext, 0);
    // The extension's data length is the list plus the list's own two-byte length field.
    testsupport::PutU16BE(ext, static_cast<std::uint16_t>(list.size() + 2));
    testsupport::PutU16BE(ext, static_cast<std::uint16_t>(list.size()));
    ext.insert(ext.end(), list.begin(), list.end());
  }
  if (!alpn.empty()) {
    Bytes list;
    for (const auto& a : alpn) {
      // ALPN entries carry a one-byte length, so each protocol name must stay under 256 bytes.
      list.push_back(static_cast<std::uint8_t>(a.size()));
      list.insert(list.end(), a.begin(), a.end());
    }
    testsupport::PutU16BE(ext, 16);
    testsupport::PutU16BE(ext, static_cast<std::uint16_t>(list.size() + 2));
    testsupport::PutU16BE(ext, static_cast<std::uint16_t>(list.size()));
    ext.insert(ext.end(), list.begin(), list.end());
  }
  Bytes body{0x03, 0x03};
  // The body starts with legacy version 0x0303, followed by 32 fixed random bytes.
  body.resize(2 + 32, 0x11);  // random
  body.push_back(0);          // session id
  // The cipher-suite list is two bytes long and holds one suite, 0x1301.
  testsupport::PutU16BE(body, 2);
  body.push_back(0x13);
  body.push_back(0x01);
  body.push_back(1);  // compression methods
  body.push_back(0);
  testsupport::PutU16BE(body, static_cast<std::uint16_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // Handshake type 1 with a 24-bit big-endian body length.
  Bytes msg{0x01, 0, 0, 0};
  msg[1] = static_cast<std::uint8_t>(body.size() >> 16);
  msg[2] = static_cast<std::uint8_t>(body.size() >> 8);
  msg[3] = static_cast<std::uint8_t>(body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// Packet records holding the given UDP payloads (direction 0).
inline std::vector<commons::PacketInfo> Packets(const std::vector<Bytes>& payloads) {
  // Each record gets the payload as its transport payload and the payload size as PacketLength; no
  // other field is set.
  std::vector<commons::PacketInfo> out;
  for (const Bytes& p : payloads) {
    commons::PacketInfo pi;
    pi.PacketLength = static_cast<std::int64_t>(p.size());
    pi.Transport_payload = commons::Payload::Copy(p);
    out.push_back(std::move(pi));
  }
  return out;
}
// The refs point into packets, so that vector must outlive every use of the result and must not be
// resized meanwhile.
inline commons::PacketRefs Refs(const std::vector<commons::PacketInfo>& packets) {
  commons::PacketRefs r;
  for (const auto& p : packets) r.push_back(&p);
  return r;
}

}  // namespace quictest
