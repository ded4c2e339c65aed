// TLS ClientHello parsing and SNI extraction from a client's TCP bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "commons/packet_list.h"
#include "commons/sni_reason.h"

namespace commons {

// Result of a ClientHello parse and of the SNI extractors.
struct TLS_CH_Parsed {
  bool Valid = false;                          // a ClientHello was accepted
  std::vector<std::string> SNIs;               // every host_name of every server_name extension, in order
  std::vector<std::string> ALPN;               // every protocol name of every ALPN extension, in order
  ChFailure FailureDetail = ChFailure::kNone;  // why none was found; set only by the extractors

  // The extractors' result for no ClientHello found, with why.
  static TLS_CH_Parsed Failure(ChFailure detail) {
    TLS_CH_Parsed r;
    r.FailureDetail = detail;
    return r;
  }
};

// Parses one handshake message (4-byte header on, possibly followed by other bytes) as a
// ClientHello. Every bound is taken against the bytes given, never against a declared
// length, so a lying length can only make the parse fail. A rejected message gives the
// empty result (Valid false, no names, no detail). Names are raw bytes copied out, so the
// result does not refer to `tlsData`. A malformed server_name extension rejects the
// message; a malformed ALPN extension only stops adding names from that extension.
TLS_CH_Parsed tls_ch_parser(std::span<const std::uint8_t> tlsData);

// Finds the first complete ClientHello that tls_ch_parser accepts among the bytes one side
// of a TCP flow sent (the packet records of one direction, in flow order). On failure,
// FailureDetail says why: kRetransmitMismatch (the bytes could not be reassembled),
// kNotTlsZeroBytes (no packet had a payload), kTruncated (a handshake record runs
// past the captured bytes, or handshake records held no acceptable ClientHello),
// kGapInClientHello (a record header or ClientHello with missing bytes, or a complete
// ClientHello the parser rejected), kNotTlsData (no handshake record at all), or
// kNone for an empty list.
TLS_CH_Parsed TLS_sni_extractor(PacketView packet_stream);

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
