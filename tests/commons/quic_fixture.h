// Test-side builders for QUIC version 1 client Initials: protection applied with OpenSSL
// through the shared test-side sealing (support/quic_seal.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commons/packet_list.h"
#include "commons/quicCrypto.h"
#include "support/fixtures.h"
#include "support/quic_seal.h"

namespace quictest {

using testsupport::Bytes;
using testsupport::FromHex;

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
inline Bytes Rfc9001Dcid() { return FromHex("8394c8f03e515708"); }

inline void PutVarInt(Bytes& b, std::uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    b.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    b.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
  } else {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>((i == 7 ? 0xC0 : 0) | (v >> (8 * i))));
  }
}

// One CRYPTO frame (type, offset, length, data).
inline Bytes CryptoFrame(std::uint64_t offset, const Bytes& data) {
  Bytes f{0x06};
  PutVarInt(f, offset);
  PutVarInt(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct InitialSpec {
  std::uint32_t version = 1;
  std::uint8_t type = 0;  // long-header type bits
  Bytes dcid = Rfc9001Dcid();
  Bytes scid;
  Bytes token;
  std::uint32_t packetNumber = 2;
  int pnLen = 4;
  Bytes frames;           // plaintext frames
  std::size_t padTo = 0;  // PADDING appended so the plaintext reaches this size
  Bytes keyDcid;          // DCID to derive keys from when not the header's own
  bool useKeyDcid = false;
};

// Builds the protected packet: header, 2-byte Length, AEAD seal, header protection.
inline Bytes BuildInitial(const InitialSpec& s) {
  Bytes plain = s.frames;
  if (plain.size() < s.padTo) plain.resize(s.padTo, 0x00);
  Bytes h;
  h.push_back(static_cast<std::uint8_t>(0xC0 | (s.type << 4) | (s.pnLen - 1)));
  testsupport::PutU32BE(h, s.version);
  h.push_back(static_cast<std::uint8_t>(s.dcid.size()));
  h.insert(h.end(), s.dcid.begin(), s.dcid.end());
  h.push_back(static_cast<std::uint8_t>(s.scid.size()));
  h.insert(h.end(), s.scid.begin(), s.scid.end());
  PutVarInt(h, s.token.size());
  h.insert(h.end(), s.token.begin(), s.token.end());
  const std::size_t length = s.pnLen + plain.size() + 16;
  h.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  h.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pnOffset = h.size();
  for (int i = s.pnLen - 1; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(s.packetNumber >> (8 * i)));

  return testsupport::SealClientInitial(std::move(h), pnOffset, s.pnLen, s.packetNumber, plain,
                                        s.useKeyDcid ? s.keyDcid : s.dcid);
}

// The client Initial of RFC 9001 Appendix A.2 (1200 bytes).
inline Bytes Rfc9001ClientInitial() {
  InitialSpec s;
  s.frames = Rfc9001CryptoFrame();
  s.padTo = 1162;
  return BuildInitial(s);
}

// A ClientHello handshake message with the given server names and ALPN protocols.
inline Bytes ClientHello(const std::vector<std::string>& names, const std::vector<std::string>& alpn) {
  Bytes ext;
  if (!names.empty()) {
    Bytes list;
    for (const auto& n : names) {
      list.push_back(0);
      testsupport::PutU16BE(list, static_cast<std::uint16_t>(n.size()));
      list.insert(list.end(), n.begin(), n.end());
    }
    testsupport::PutU16BE(ext, 0);
    testsupport::PutU16BE(ext, static_cast<std::uint16_t>(list.size() + 2));
    testsupport::PutU16BE(ext, static_cast<std::uint16_t>(list.size()));
    ext.insert(ext.end(), list.begin(), list.end());
  }
  if (!alpn.empty()) {
    Bytes list;
    for (const auto& a : alpn) {
      list.push_back(static_cast<std::uint8_t>(a.size()));
      list.insert(list.end(), a.begin(), a.end());
    }
    testsupport::PutU16BE(ext, 16);
    testsupport::PutU16BE(ext, static_cast<std::uint16_t>(list.size() + 2));
    testsupport::PutU16BE(ext, static_cast<std::uint16_t>(list.size()));
    ext.insert(ext.end(), list.begin(), list.end());
  }
  Bytes body{0x03, 0x03};
  body.resize(2 + 32, 0x11);  // random
  body.push_back(0);          // session id
  testsupport::PutU16BE(body, 2);
  body.push_back(0x13);
  body.push_back(0x01);
  body.push_back(1);  // compression methods
  body.push_back(0);
  testsupport::PutU16BE(body, static_cast<std::uint16_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg{0x01, 0, 0, 0};
  msg[1] = static_cast<std::uint8_t>(body.size() >> 16);
  msg[2] = static_cast<std::uint8_t>(body.size() >> 8);
  msg[3] = static_cast<std::uint8_t>(body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// Packet records holding the given UDP payloads (direction 0).
inline std::vector<commons::PacketInfo> Packets(const std::vector<Bytes>& payloads) {
  std::vector<commons::PacketInfo> out;
  for (const Bytes& p : payloads) {
    commons::PacketInfo pi;
    pi.PacketLength = static_cast<std::int64_t>(p.size());
    pi.Transport_payload = commons::Payload::Copy(p);
    out.push_back(std::move(pi));
  }
  return out;
}
inline commons::PacketRefs Refs(const std::vector<commons::PacketInfo>& packets) {
  commons::PacketRefs r;
  for (const auto& p : packets) r.push_back(&p);
  return r;
}

}  // namespace quictest
