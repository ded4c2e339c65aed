// QUIC long-header reading, client Initial parsing (RFC 9000 section 17.2.2) and the
// stitching of the client's Initial CRYPTO stream out of several packets.
//
// Each UDP payload is looked at on its own and only from its first byte: of a datagram
// that coalesces several QUIC packets only the first is parsed. Keys are derived from each
// packet's own Destination Connection ID, with the salt and labels of the packet's version
// as the run reads it (commons/quic_versions.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "capture/byte_cursor.h"
#include "commons/packet_list.h"
#include "commons/quic_versions.h"

namespace commons {

// RFC 9000 section 16 variable-length integer at the cursor. On failure (the encoding runs
// past the end) stores 0 and leaves the cursor where it was.
bool ReadQuicVarInt(capture::ByteCursor& c, std::uint64_t* v);

// One CRYPTO frame of a decrypted Initial. `payload` refers into the plaintext that the
// QUIC_LH_PARSED (or whoever called parse_quic_plain_text) holds.
struct QUIC_CRYPTO_Frame {
  std::int64_t offset = 0;
  std::span<const std::uint8_t> payload;
};

// The result of parsing one client Initial. It owns the plaintext its frames point into,
// so it can be moved but not copied.
struct QUIC_LH_PARSED {
  bool valid = false;
  std::vector<QUIC_CRYPTO_Frame> frames;  // at least one entry when valid
  std::vector<std::uint8_t> plaintext;    // storage of the frames' data

  QUIC_LH_PARSED() = default;
  QUIC_LH_PARSED(QUIC_LH_PARSED&&) noexcept = default;
  QUIC_LH_PARSED& operator=(QUIC_LH_PARSED&&) noexcept = default;
  QUIC_LH_PARSED(const QUIC_LH_PARSED&) = delete;
  QUIC_LH_PARSED& operator=(const QUIC_LH_PARSED&) = delete;
};

// Walks the frames of a decrypted Initial. PADDING and PING are skipped, CRYPTO frames
// collected; any other frame type ends the walk, which then succeeds if a CRYPTO frame was
// found. An unreadable type or a malformed CRYPTO frame fails the whole plaintext.
std::pair<std::vector<QUIC_CRYPTO_Frame>, bool> parse_quic_plain_text(std::span<const std::uint8_t> plainText);

// Parses the first packet of a UDP payload as a client Initial: header (any non-zero
// version, with the type bits of its layout), the keys of its DCID, header protection,
// AEAD, frames.
QUIC_LH_PARSED quic_long_header_parser(std::span<const std::uint8_t> payload,
                                       QuicVersions versions = QuicVersions::kVersion1);

// Parses the client Initials of one connection in arrival order. A client keeps the
// Initial keys of its first DCID when it moves to the DCID the server chose (RFC 9001
// section 5.2), so a later Initial that does not open with the keys of its own DCID is
// tried with those of the DCIDs that opened earlier Initials of the same list. An Initial
// after a Retry is keyed by its own new DCID and opens on the first try.
class QuicInitialParser {
 public:
  explicit QuicInitialParser(QuicVersions versions = QuicVersions::kVersion1) : versions_(versions) {}

  QUIC_LH_PARSED Parse(std::span<const std::uint8_t> payload);

  // True when the last Parse opened its packet only with keys of an earlier DCID.
  bool LastOpenedWithBorrowedKeys() const { return lastBorrowed_; }

 private:
  // A client has one original DCID, a new one after each Retry; a few are plenty, and the
  // cap bounds the work on a list of packets that never open.
  static constexpr std::size_t kMaxKeyDcids = 4;
  QuicVersions versions_;
  std::vector<std::vector<std::uint8_t>> keyDcids_;
  bool lastBorrowed_ = false;
};

// The client's Initial CRYPTO stream from the packets in order (parsed as by
// QuicInitialParser), and whether any packet parsed as a client Initial. With `borrowKeys`
// false every packet is opened with the keys of its own DCID only.
struct QuicStitchResult {
  // The first byte seen for a position wins. Absent when no byte was found, the data do not
  // start at position 0, or a position between 0 and the highest is missing.
  std::optional<std::vector<std::uint8_t>> stream;
  bool anyValidInitial = false;
  bool borrowedKeysUsed = false;  // some packet opened only with an earlier DCID's keys
};
QuicStitchResult StitchQuicCryptoStream(PacketView packets, QuicVersions versions = QuicVersions::kVersion1,
                                        bool borrowKeys = true);

}  // namespace commons
