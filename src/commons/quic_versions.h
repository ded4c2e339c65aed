// QUIC long headers by version: what every version shares (the header-form bits and the
// connection IDs of RFC 8999), and for each version whose client Initials can be read, its
// packet-type bits and its Initial protection (salt and HKDF labels).
//
// Every other QUIC reader (Initial parsing, the SNI extractor and its success classifier,
// the connection-ID index) asks here, so a version's layout is described once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "capture/byte_cursor.h"
#include "commons/quic_crypto.h"

namespace commons {

using QuicSaltBytes = std::array<std::uint8_t, 20>;

namespace detail {
consteval std::uint8_t HexNibble(char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }
}  // namespace detail

// A 20-byte initial salt from its 40 lower-case hexadecimal digits, at compile time.
consteval QuicSaltBytes SaltFromHex(std::string_view hex) {
  QuicSaltBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(detail::HexNibble(hex[2 * i]) * 16 + detail::HexNibble(hex[2 * i + 1]));
  }
  return out;
}

// QUIC version 1's initial salt (also drafts 33 and 34).
inline constexpr QuicSaltBytes QuicSalt = SaltFromHex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");

// Which versions' client Initials a run reads.
enum class QuicVersions : std::uint8_t {
  // Version 1 only. A long header of any other version is still read with version 1's
  // layout and keys, but never counts as one of a read version, so it names no flow.
  kVersion1,
  // Also version 2 (RFC 9369) and the IETF drafts 23 to 34, each with its own salt, labels
  // and type bits. Other versions are read as under kVersion1.
  kAll,
};

inline constexpr std::uint32_t kQuicVersion1 = 0x00000001;
inline constexpr std::uint32_t kQuicVersion2 = 0x6b3343cf;
inline constexpr std::uint32_t kQuicFirstDraft = 0xff000017;  // draft 23
inline constexpr std::uint32_t kQuicLastDraft = 0xff000022;   // draft 34

// Long-header packet types; which two type bits stand for which depends on the version.
enum class QuicLongType : std::uint8_t { kInitial, kZeroRtt, kHandshake, kRetry };

// What reading one version's long headers and client Initials takes.
struct QuicVersionLayout {
  std::span<const std::uint8_t> salt;      // Initial salt
  QuicKeyLabels labels;                    // packet key, IV and header-protection labels
  std::array<QuicLongType, 4> typeOfBits;  // packet type by the two type bits of byte 0

  QuicLongType TypeOf(std::uint8_t first) const { return typeOfBits[(first >> 4) & 0x03]; }
  QuicInitialKeys ClientInitialKeys(std::span<const std::uint8_t> dcid) const {
    return getSecretsAndKeys(dcid, salt, labels);
  }
};

// True when a run reading `versions` reads the client Initials of `version`.
bool ReadsQuicVersion(std::uint32_t version, QuicVersions versions);

// The layout a long header of `version` is read with: the version's own when `versions`
// reads it, otherwise version 1's.
const QuicVersionLayout& QuicLayoutFor(std::uint32_t version, QuicVersions versions);

// Both header-form bits (0x80, 0x40) of a first byte set: a long header of any version.
inline bool HasQuicLongHeaderBits(std::uint8_t first) { return (first & 0xC0) == 0xC0; }
// Bit 0x80 clear: a short header (the fixed bit 0x40 is not looked at).
inline bool HasQuicShortHeaderForm(std::uint8_t first) { return (first & 0x80) == 0; }

// The packet type of a long header (both header-form bits set in byte 0), by the type bits
// of its version's layout; a payload too short to hold the version is read as version 1.
QuicLongType QuicLongHeaderType(std::span<const std::uint8_t> payload, QuicVersions versions);

// The start every long header shares: the first byte, which must have both header-form bits
// set, and the 32-bit version. The connection IDs follow, each behind a one-byte length. On
// failure the cursor stays where it was.
bool ReadQuicLongHeaderStart(capture::ByteCursor& c, std::uint8_t* first, std::uint32_t* version);

// A connection ID at the cursor: a one-byte length (0 to 255, whatever the version allows),
// then the ID.
bool ReadQuicConnectionId(capture::ByteCursor& c, std::span<const std::uint8_t>* id);

// Connection IDs of a long header of any version and type, any length 0 to 255. The spans
// refer into `payload`.
std::pair<std::span<const std::uint8_t>, bool> QuicLongHeaderDCID(std::span<const std::uint8_t> payload);
std::pair<std::span<const std::uint8_t>, bool> QuicLongHeaderSCID(std::span<const std::uint8_t> payload);

// A short header does not say how long its Destination Connection ID is (the receiver
// knows): the `len` bytes after the first byte, or nothing when the payload is shorter
// than 1 + `len`.
inline std::pair<std::span<const std::uint8_t>, bool> QuicShortHeaderDCID(std::span<const std::uint8_t> payload,
                                                                          std::size_t len) {
  if (payload.size() < 1 + len) return {{}, false};
  return {payload.subspan(1, len), true};
}

}  // namespace commons
