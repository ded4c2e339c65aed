// TLS ClientHello parsing and SNI extraction from a client's TCP bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/byte_cursor.h"
#include "commons/packet_list.h"
#include "commons/sni_reason.h"
#include "commons/tls_fingerprints.h"

namespace commons {

// Extension types the ClientHello readers look into.
inline constexpr std::int64_t TLS_SNI_EXT_TYPE = 0;
inline constexpr std::int64_t TLS_ALPN_EXT_TYPE = 16;

// Result of a ClientHello parse and of the SNI extractors.
struct TLS_CH_Parsed {
  bool Valid = false;                          // a ClientHello was accepted
  std::vector<std::string> SNIs;               // every host_name of every server_name extension, in order
  std::vector<std::string> ALPN;               // every protocol name of every ALPN extension, in order
  ChFailure FailureDetail = ChFailure::kNone;  // why none was found; set only by the extractors
  // JA3 and JA4 of the accepted ClientHello, set only by an extractor asked for them (and
  // left empty when the digests cannot be computed).
  std::optional<TlsFingerprints> Fingerprints;

  // The extractors' result for no ClientHello found, with why.
  static TLS_CH_Parsed Failure(ChFailure detail) {
    TLS_CH_Parsed r;
    r.FailureDetail = detail;
    return r;
  }
};

// Whether an extractor also fingerprints the ClientHello it accepts. Callers that do not ask
// pay nothing: no copy of the message is kept.
enum class WithFingerprints : bool { kNo, kYes };

// Parses one handshake message (4-byte header on, possibly followed by other bytes) as a
// ClientHello. Every bound is taken against the bytes given, never against a declared
// length, so a lying length can only make the parse fail. A rejected message gives the
// empty result (Valid false, no names, no detail). Names are raw bytes copied out, so the
// result does not refer to `tlsData`. A malformed server_name extension rejects the
// message; a malformed ALPN extension only stops adding names from that extension.
TLS_CH_Parsed tls_ch_parser(std::span<const std::uint8_t> tlsData);

// The fields of a ClientHello that its readers look into, as views into the message.
struct ClientHelloFields {
  std::uint16_t legacyVersion = 0;
  capture::ByteCursor cipherSuites;  // the cipher_suites vector's bytes
  capture::ByteCursor extensions;    // the extensions block's bytes
};

// Reads the layout of one handshake message as a ClientHello, bounded as tls_ch_parser says;
// false when the message is not one. The extensions themselves are not looked into.
bool ReadClientHelloFields(std::span<const std::uint8_t> message, ClientHelloFields* out);

// Calls visit(type, body) for each extension of an extensions block in order, `body` a cursor
// over the extension's data; `visit` returns false to stop. 1 to 3 bytes left at the end cannot
// hold an extension header and are ignored. False when an extension runs past the block (the
// ClientHello is then malformed) or when `visit` stopped the walk.
template <typename Visit>
bool ForEachExtension(capture::ByteCursor block, Visit visit) {
  while (block.remaining() >= 4) {
    std::uint16_t type = 0;
    capture::ByteCursor body;
    if (!block.Read16(&type) || !block.ReadBlock(2, &body) || !visit(type, body)) return false;
  }
  return true;
}

// Calls visit(name) for each protocol name of an ALPN extension body (RFC 7301: a list of
// length-prefixed names), `name` a view. ALPN is informational only: a list that runs past
// the extension gives no names, and a name that runs past the list ends the walk.
template <typename Visit>
void ForEachAlpnName(capture::ByteCursor body, Visit visit) {
  capture::ByteCursor list, name;
  if (!body.ReadBlock(2, &list)) return;
  while (!list.empty() && list.ReadBlock(1, &name)) visit(name.rest());
}

// Finds the first complete ClientHello that tls_ch_parser accepts among the bytes one side
// of a TCP flow sent (the packet records of one direction, in flow order). On failure,
// FailureDetail says why: kRetransmitMismatch (the bytes could not be reassembled),
// kNotTlsZeroBytes (no packet had a payload), kTruncated (a handshake record runs
// past the captured bytes, or handshake records held no acceptable ClientHello),
// kGapInClientHello (a record header or ClientHello with missing bytes, or a complete
// ClientHello the parser rejected), kNotTlsData (no handshake record at all), or
// kNone for an empty list. Asked for, the accepted ClientHello's fingerprints come with it.
TLS_CH_Parsed TLS_sni_extractor(PacketView packet_stream, WithFingerprints fingerprints = WithFingerprints::kNo);

// True when a single TCP payload starts a TLS handshake record of a known version whose
// first handshake byte is client_hello. Lengths are not examined: a ClientHello spread
// over several segments is recognised from its first one.
bool IsTLSClientHelloStart(std::span<const std::uint8_t> payload);

// True for the record versions of TLS 1.0 to 1.3 (0x0301..0x0304); SSL 3.0 is refused.
bool isTLSVersion(std::uint16_t v);

// True when every flag is set (an empty list included). Flags are 0 or 1 bytes, as kept
// in TcpStream::present.
bool allPresent(std::span<const std::uint8_t> present);

}  // namespace commons
