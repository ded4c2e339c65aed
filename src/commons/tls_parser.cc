#include "commons/tls_parser.h"

#include <algorithm>
#include <cstring>

#include "capture/byte_cursor.h"
#include "commons/tcp_reassembly.h"

namespace commons {

namespace {

using Bytes = std::span<const std::uint8_t>;
using capture::ByteCursor;

constexpr std::uint8_t kHandshakeClientHello = 1;
constexpr std::uint8_t kContentHandshake = 0x16;
constexpr std::uint8_t kHostNameType = 0;  // server_name entry type host_name (RFC 6066)
// Widths of the length prefixes of RFC 8446's variable-length vectors, of a record's
// fragment and of a handshake message's body.
constexpr int kLen8 = 1;
constexpr int kLen16 = 2;
constexpr int kLen24 = 3;
constexpr std::size_t kRecordHeaderBytes = 5;     // content type, legacy version, length
constexpr std::size_t kHandshakeHeaderBytes = 4;  // message type, length

// Kept out of line: inlined into the parse loops, the copy of a name compiles to a string
// move instruction that is slow for names of a few bytes.
[[gnu::noinline]] std::string Text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// server_name extension body (RFC 6066): a list of entries of type (1 byte) and a
// length-prefixed name. Any entry or list that overruns its block makes the ClientHello
// unusable, so the caller rejects the whole message.
bool WalkServerName(ByteCursor ext, std::vector<std::string>& snis) {
  ByteCursor list;
  if (!ext.ReadBlock(kLen16, &list)) return false;
  // 1 or 2 bytes left in the list, and bytes between the list and the extension end,
  // cannot hold an entry and are ignored.
  while (list.remaining() >= 3) {
    std::uint8_t type = 0;
    ByteCursor name;
    if (!list.Read8(&type) || !list.ReadBlock(kLen16, &name)) return false;
    if (type == kHostNameType) snis.push_back(Text(name.rest()));
  }
  return true;
}

}  // namespace

bool ReadClientHelloFields(Bytes d, ClientHelloFields* out) {
  // Layout of RFC 8446 section 4.1.2 (TLS 1.0 to 1.2 ClientHellos with extensions match
  // it). Each vector is read as a block of its own, so its length is bounded by the bytes
  // around it; the declared handshake length alone is not a bound (below).
  ByteCursor c(d);
  std::uint8_t msgType = 0;
  std::uint32_t dataLength = 0;
  if (!c.Read8(&msgType) || !c.Read24(&dataLength) || msgType != kHandshakeClientHello) return false;
  // The declared length only has to fit in the bytes given; the body is then read against
  // those bytes, so a message whose header understates its length is still parsed in full.
  if (dataLength > c.remaining()) return false;
  ByteCursor sessionId, compressionMethods;
  // A ClientHello without an extensions block is legal before TLS 1.3, but cannot carry a
  // server name; it is not accepted. Whatever follows the extensions block is not read.
  return c.Read16(&out->legacyVersion) &&   // any value
         c.Skip(32) &&                      // random
         c.ReadBlock(kLen8, &sessionId) &&  // up to 255 bytes accepted
         c.ReadBlock(kLen16, &out->cipherSuites) && c.ReadBlock(kLen8, &compressionMethods) &&
         c.ReadBlock(kLen16, &out->extensions);
}

TLS_CH_Parsed tls_ch_parser(Bytes d) {
  ClientHelloFields fields;
  if (!ReadClientHelloFields(d, &fields)) return {};
  TLS_CH_Parsed out;
  const bool wellFormed = ForEachExtension(fields.extensions, [&out](std::uint16_t type, ByteCursor body) {
    if (type == TLS_SNI_EXT_TYPE) return WalkServerName(body, out.SNIs);
    if (type == TLS_ALPN_EXT_TYPE) ForEachAlpnName(body, [&out](Bytes name) { out.ALPN.push_back(Text(name)); });
    return true;
  });
  if (!wellFormed) return {};
  out.Valid = true;
  return out;
}

bool isTLSVersion(std::uint16_t v) { return v >= 0x0301 && v <= 0x0304; }

bool allPresent(std::span<const std::uint8_t> present) {
  return std::all_of(present.begin(), present.end(), [](std::uint8_t f) { return f != 0; });
}

namespace {

// A record header at the cursor: a handshake content type and a known version, or nothing
// read. The fragment's length is read by the caller, which tells truncation apart.
bool ReadHandshakeRecordStart(ByteCursor& c) {
  ByteCursor at = c;
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  if (!at.Read8(&type) || type != kContentHandshake || !at.Read16(&version) || !isTLSVersion(version)) return false;
  c = at;
  return true;
}

// The handshake scan over the bodies of the handshake records, in order (`present` flags each
// byte): messages may span records and records may hold several messages. Gives the first
// ClientHello that tls_ch_parser accepts, with its fingerprints when asked for. A damaged or
// rejected ClientHello does not end the scan, a later one may still win, but sets `sawGap`.
TLS_CH_Parsed FirstClientHello(Bytes hs, std::span<const std::uint8_t> present, WithFingerprints fingerprints,
                               bool& sawGap) {
  ByteCursor messages(hs);
  while (messages.remaining() >= kHandshakeHeaderBytes) {
    const std::size_t at = messages.offset();
    if (!allPresent(present.subspan(at, kHandshakeHeaderBytes))) break;
    std::uint8_t msgType = 0;
    ByteCursor body;
    if (!messages.Read8(&msgType) || !messages.ReadBlock(kLen24, &body)) break;
    if (msgType != kHandshakeClientHello) continue;
    if (!allPresent(present.subspan(at + kHandshakeHeaderBytes, body.remaining()))) {
      sawGap = true;
      continue;
    }
    const Bytes message = hs.subspan(at, messages.offset() - at);
    TLS_CH_Parsed parsed = tls_ch_parser(message);
    if (parsed.Valid) {
      if (fingerprints == WithFingerprints::kYes)
        parsed.Fingerprints = ComputeTlsFingerprints(message, TlsTransport::kTcp);
      return parsed;
    }
    sawGap = true;
  }
  return {};
}

}  // namespace

bool IsTLSClientHelloStart(Bytes payload) {
  // Record header, then the first handshake message's type.
  ByteCursor c(payload);
  std::uint16_t recordLen = 0;
  std::uint8_t msgType = 0;
  return ReadHandshakeRecordStart(c) && c.Read16(&recordLen) && c.Read8(&msgType) && msgType == kHandshakeClientHello;
}

TLS_CH_Parsed TLS_sni_extractor(PacketView packet_stream, WithFingerprints fingerprints) {
  TcpStream ts = reassemble_tcp(packet_stream);
  if (ts.stream.empty() && !packet_stream.empty()) {
    const bool anyPayload = std::any_of(packet_stream.begin(), packet_stream.end(),
                                        [](const PacketInfo* p) { return !p->Transport_payload.empty(); });
    return TLS_CH_Parsed::Failure(anyPayload ? ChFailure::kRetransmitMismatch : ChFailure::kNotTlsZeroBytes);
  }
  const Bytes stream = ts.stream;
  const std::span<const std::uint8_t> present = ts.present;

  bool sawTruncation = false;
  bool sawGap = false;
  bool sawHandshakeEvidence = false;

  // Record scan. The capture may start inside a record, and records of other content
  // types are not parsed, so the scan steps one byte at a time until a handshake header
  // with a known version turns up; a header whose record fits is skipped as a whole.
  std::vector<std::uint8_t> hs;
  std::vector<std::uint8_t> hsPresent;
  ByteCursor records(stream);
  while (records.remaining() >= kRecordHeaderBytes) {
    const Bytes rest = records.rest();
    if (rest[0] != kContentHandshake) {
      // Jump to the next candidate header byte; every byte between is stepped over anyway.
      const auto* next = static_cast<const std::uint8_t*>(
          std::memchr(rest.data(), kContentHandshake, rest.size() - (kRecordHeaderBytes - 1)));
      if (next == nullptr || !records.Skip(static_cast<std::size_t>(next - rest.data()))) break;
      continue;
    }
    const std::size_t at = records.offset();
    if (!allPresent(present.subspan(at, kRecordHeaderBytes))) {
      sawGap = true;
      if (!records.Skip(1)) break;
      continue;
    }
    ByteCursor record = records;
    if (!ReadHandshakeRecordStart(record)) {
      if (!records.Skip(1)) break;
      continue;
    }
    sawHandshakeEvidence = true;
    ByteCursor fragment;
    if (!record.ReadBlock(kLen16, &fragment)) {
      sawTruncation = true;
      break;
    }
    const Bytes body = fragment.rest();
    hs.insert(hs.end(), body.begin(), body.end());
    const auto bodyPresent = present.subspan(at + kRecordHeaderBytes, body.size());
    hsPresent.insert(hsPresent.end(), bodyPresent.begin(), bodyPresent.end());
    records = record;
  }

  TLS_CH_Parsed found = FirstClientHello(hs, hsPresent, fingerprints, sawGap);
  if (found.Valid) return found;

  if (sawTruncation) return TLS_CH_Parsed::Failure(ChFailure::kTruncated);
  if (sawGap) return TLS_CH_Parsed::Failure(ChFailure::kGapInClientHello);
  if (sawHandshakeEvidence) return TLS_CH_Parsed::Failure(ChFailure::kTruncated);
  if (!stream.empty()) return TLS_CH_Parsed::Failure(ChFailure::kNotTlsData);
  return TLS_CH_Parsed::Failure(ChFailure::kNone);
}

}  // namespace commons
