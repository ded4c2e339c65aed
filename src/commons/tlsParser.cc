#include "commons/tlsParser.h"

#include <algorithm>
#include <cstring>

#include "commons/constants.h"
#include "commons/utils.h"

namespace commons {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kHandshakeClientHello = 1;
constexpr std::uint8_t kContentHandshake = 0x16;
constexpr std::uint8_t kHostNameType = 0;  // server_name entry type host_name (RFC 6066)

std::string NameAt(Bytes b, std::size_t at, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), len);
}

// server_name extension body (RFC 6066): a 2-byte list length, then entries of
// type (1 byte), length (2 bytes) and name. Any entry or list that overruns its block
// makes the ClientHello unusable, so the caller rejects the whole message.
bool WalkServerName(Bytes ext, std::vector<std::string>& snis) {
  auto [listLen, ok] = readUint16(ext, 0);
  if (!ok) return false;
  const std::size_t listEnd = 2 + std::size_t{listLen};
  if (listEnd > ext.size()) return false;
  std::size_t q = 2;
  while (q + 3 <= listEnd) {
    const std::uint8_t type = ext[q];
    const std::size_t nameLen = (std::size_t{ext[q + 1]} << 8) | ext[q + 2];
    const std::size_t entryEnd = q + 3 + nameLen;
    if (entryEnd > listEnd) return false;
    if (type == kHostNameType) snis.push_back(NameAt(ext, q + 3, nameLen));
    q = entryEnd;
  }
  // 1 or 2 bytes left in the list, and bytes between the list and the extension end,
  // cannot hold an entry and are ignored.
  return true;
}

// ALPN extension body (RFC 7301): a 2-byte list length, then length-prefixed names.
// ALPN is informational only: a malformed list stops adding names, never rejects.
void WalkAlpn(Bytes ext, std::vector<std::string>& alpn) {
  auto [listLen, ok] = readUint16(ext, 0);
  if (!ok) return;
  const std::size_t listEnd = 2 + std::size_t{listLen};
  if (listEnd > ext.size()) return;
  std::size_t r = 2;
  while (r < listEnd) {
    const std::size_t len = ext[r];
    if (r + 1 + len > listEnd) return;
    alpn.push_back(NameAt(ext, r + 1, len));
    r += 1 + len;
  }
}

}  // namespace

TLS_CH_Parsed tls_ch_parser(Bytes d) {
  // Layout of RFC 8446 section 4.1.2 (TLS 1.0 to 1.2 ClientHellos with extensions match
  // it). The declared handshake length only has to fit; every other bound is the end of
  // the bytes given, or of the enclosing length-prefixed block.
  const std::size_t L = d.size();
  if (L < 4 || d[0] != kHandshakeClientHello) return {};
  const std::size_t dataLength = readUint24(d, 1).first;
  if (4 + dataLength > L) return {};
  // legacy_version (2 bytes, any value) and random (32 bytes) end at offset 38; the
  // session ID length byte follows.
  if (L < 39) return {};
  std::size_t p = 39 + std::size_t{d[38]};  // legacy_session_id, up to 255 bytes accepted
  if (p > L) return {};
  auto [suitesLen, okSuites] = readUint16(d, p);
  if (!okSuites) return {};
  p += 2 + std::size_t{suitesLen};
  if (p > L) return {};
  auto [compLen, okComp] = readUint8(d, p);
  if (!okComp) return {};
  p += 1 + std::size_t{compLen};
  if (p > L) return {};
  // A ClientHello without an extensions block is legal before TLS 1.3, but cannot carry
  // a server name; it is not accepted.
  auto [extLen, okExt] = readUint16(d, p);
  if (!okExt) return {};
  p += 2;
  const std::size_t extEnd = p + extLen;
  if (extEnd > L) return {};

  TLS_CH_Parsed out;
  while (p + 4 <= extEnd) {
    const std::uint16_t type = static_cast<std::uint16_t>((d[p] << 8) | d[p + 1]);
    const std::size_t len = (std::size_t{d[p + 2]} << 8) | d[p + 3];
    const std::size_t dataEnd = p + 4 + len;
    if (dataEnd > extEnd) return {};
    const Bytes ext = d.subspan(p + 4, len);
    if (type == TLS_SNI_EXT_TYPE) {
      if (!WalkServerName(ext, out.SNIs)) return {};
    } else if (type == TLS_ALPN_EXT_TYPE) {
      WalkAlpn(ext, out.ALPN);
    }
    p = dataEnd;
  }
  // 1 to 3 bytes left before extEnd cannot hold an extension header and are ignored.
  out.Valid = true;
  return out;
}

bool isTLSVersion(std::uint16_t v) { return v >= 0x0301 && v <= 0x0304; }

bool allPresent(std::span<const std::uint8_t> present) {
  return std::all_of(present.begin(), present.end(), [](std::uint8_t f) { return f != 0; });
}

bool IsTLSClientHelloStart(Bytes payload) {
  // Record header: type, version (2), length (2); then the handshake type.
  return payload.size() >= 6 && payload[0] == kContentHandshake &&
         isTLSVersion(readUint16(payload, 1).first) && payload[5] == kHandshakeClientHello;
}

TLS_CH_Parsed TLS_sni_extractor(PacketView packet_stream) {
  TcpStream ts = reassemble_tcp(packet_stream);
  if (ts.stream.empty() && !packet_stream.empty()) {
    const bool anyPayload = std::any_of(packet_stream.begin(), packet_stream.end(),
                                        [](const PacketInfo* p) { return !p->Transport_payload.empty(); });
    return TLS_CH_Parsed::Failure(anyPayload ? kChRetransmitMismatch : kChNotTlsZeroBytes);
  }
  const Bytes stream = ts.stream;
  const std::span<const std::uint8_t> present = ts.present;
  const std::size_t n = stream.size();

  bool sawTruncation = false;
  bool sawGap = false;
  bool sawHandshakeEvidence = false;

  // Record scan. The capture may start inside a record, and records of other content
  // types are not parsed, so the scan steps one byte at a time until a handshake header
  // with a known version turns up; a header whose record fits is skipped as a whole.
  std::vector<std::uint8_t> hs;
  std::vector<std::uint8_t> hsPresent;
  std::size_t i = 0;
  while (i + 5 <= n) {
    if (stream[i] != kContentHandshake) {
      // Jump to the next candidate header byte; every byte between is stepped over anyway.
      const void* next = std::memchr(stream.data() + i, kContentHandshake, n - 4 - i);
      if (next == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - stream.data());
      continue;
    }
    if (!allPresent(present.subspan(i, 5))) {
      sawGap = true;
      ++i;
      continue;
    }
    if (!isTLSVersion(readUint16(stream, i + 1).first)) {
      ++i;
      continue;
    }
    const std::size_t recLen = readUint16(stream, i + 3).first;
    sawHandshakeEvidence = true;
    if (i + 5 + recLen > n) {
      sawTruncation = true;
      break;
    }
    hs.insert(hs.end(), stream.begin() + i + 5, stream.begin() + i + 5 + recLen);
    hsPresent.insert(hsPresent.end(), present.begin() + i + 5, present.begin() + i + 5 + recLen);
    i += 5 + recLen;
  }

  // Handshake scan: messages may span records and records may hold several messages.
  // A damaged or rejected ClientHello does not end the scan; a later one may still win.
  const Bytes hsb = hs;
  const std::span<const std::uint8_t> hsp = hsPresent;
  std::size_t k = 0;
  while (k + 4 <= hsb.size()) {
    if (!allPresent(hsp.subspan(k, 4))) break;
    const std::size_t msgLen = readUint24(hsb, k + 1).first;
    if (k + 4 + msgLen > hsb.size()) break;
    if (hsb[k] == kHandshakeClientHello) {
      if (!allPresent(hsp.subspan(k + 4, msgLen))) {
        sawGap = true;
      } else {
        TLS_CH_Parsed parsed = tls_ch_parser(hsb.subspan(k, 4 + msgLen));
        if (parsed.Valid) return parsed;
        sawGap = true;
      }
    }
    k += 4 + msgLen;
  }

  if (sawTruncation) return TLS_CH_Parsed::Failure(kChTruncated);
  if (sawGap) return TLS_CH_Parsed::Failure(kChGapInClientHello);
  if (sawHandshakeEvidence) return TLS_CH_Parsed::Failure(kChTruncated);
  if (n != 0) return TLS_CH_Parsed::Failure(kChNotTlsData);
  return TLS_CH_Parsed::Failure(kOutcomeNone);
}

}  // namespace commons
