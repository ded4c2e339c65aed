// JA3 and JA4 client fingerprints of a TLS ClientHello: short texts that summarise the
// client's offer (version, cipher suites, extensions, groups, signature algorithms), the same
// for every connection a given client software makes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace commons {

// How the ClientHello travelled: JA4 starts with `t` over TCP and `q` inside QUIC Initials.
enum class TlsTransport : std::uint8_t { kTcp, kQuic };

// Both fingerprints are of fixed length, so they are kept in place, without a heap block.
struct TlsFingerprints {
  std::array<char, 32> ja3{};  // MD5 of the JA3 text, lower-case hex
  std::array<char, 36> ja4{};  // a_b_c: 10 characters, 12 hex digits, 12 hex digits

  std::string_view JA3() const { return {ja3.data(), ja3.size()}; }
  std::string_view JA4() const { return {ja4.data(), ja4.size()}; }
};

// The fingerprints of one handshake message (4-byte header on, possibly followed by other
// bytes), read with the layout and bounds of tls_ch_parser. Empty when that layout does not
// read (no ClientHello, a block or an extension running past its bounds) or when a digest
// cannot be computed; for the messages tls_ch_parser accepts, only the latter.
//
// JA3: legacy_version, cipher suites, extension types, supported groups (10) and EC point
// formats (11), decimal, in the order sent, GREASE values left out. JA4 (client, TLS): the
// transport, the highest supported_versions value (else legacy_version), server_name present
// or not, the counts of cipher suites and extensions (capped at 99), the first ALPN protocol's
// ends; then the truncated SHA-256 of the sorted cipher suites, and of the sorted extension
// types without server_name and ALPN followed by the signature algorithms (13) as sent.
//
// Lists inside extensions are read as tls_ch_parser reads ALPN: every extension of a type
// adds its values in order; a list whose length runs past its extension adds nothing; values
// are taken while whole ones are left (an odd trailing byte of a two-byte list is ignored, as
// is one in the cipher suites). The first ALPN protocol is the first name of all ALPN
// extensions, the one tls_ch_parser puts first. A supported_versions extension without a
// non-GREASE value leaves the legacy version in force.
std::optional<TlsFingerprints> ComputeTlsFingerprints(std::span<const std::uint8_t> message, TlsTransport transport);

}  // namespace commons
