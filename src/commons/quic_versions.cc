/*
 * Maps each QUIC version to the layout its long headers and client Initials are read with, and
 * reads the start that all long headers share. ReadsQuicVersion decides whether a version counts
 * as read, while QuicLayoutFor picks the salt, labels and type bits. Any version that is not read
 * falls back to version 1's layout, so callers parse every long header along one path.
 * ReadQuicLongHeaderStart works on a copy of the cursor and commits it only when both fields were
 * read.
 */
#include "commons/quic_versions.h"

#include <string_view>

namespace commons {

using capture::ByteCursor;

namespace {

// Drafts 33 and 34 took the salt that version 1 kept; earlier drafts changed it twice.
constexpr QuicSaltBytes kSaltVersion2 = SaltFromHex("0dede3def700a6db819381be6e269dcbf9bd2ed9");
constexpr QuicSaltBytes kSaltDraft29 = SaltFromHex("afbfec289993d24c9e9786f19c6111e04390a899");  // drafts 29-32
constexpr QuicSaltBytes kSaltDraft23 = SaltFromHex("c3eef712c72ebb5a11a7d2432bb46365bef9f502");  // drafts 23-28

constexpr QuicKeyLabels kVersion2Labels{"quicv2 key", "quicv2 iv", "quicv2 hp"};

using T = QuicLongType;
// Version 1 and the drafts: Initial 0b00, 0-RTT 0b01, Handshake 0b10, Retry 0b11.
constexpr std::array<QuicLongType, 4> kVersion1Types{T::kInitial, T::kZeroRtt, T::kHandshake, T::kRetry};
// Version 2 turned them round: Retry 0b00, Initial 0b01, 0-RTT 0b10, Handshake 0b11.
constexpr std::array<QuicLongType, 4> kVersion2Types{T::kRetry, T::kInitial, T::kZeroRtt, T::kHandshake};

// The layouts have namespace scope, so the references that QuicLayoutFor returns stay valid for
// the whole run.
const QuicVersionLayout kVersion1Layout{QuicSalt, kQuicV1KeyLabels, kVersion1Types};
const QuicVersionLayout kVersion2Layout{kSaltVersion2, kVersion2Labels, kVersion2Types};
const QuicVersionLayout kDraft29Layout{kSaltDraft29, kQuicV1KeyLabels, kVersion1Types};
const QuicVersionLayout kDraft23Layout{kSaltDraft23, kQuicV1KeyLabels, kVersion1Types};

// The range is inclusive, so draft 23 and draft 34 themselves are read.
bool IsReadDraft(std::uint32_t version) { return version >= kQuicFirstDraft && version <= kQuicLastDraft; }

}  // namespace

bool ReadsQuicVersion(std::uint32_t version, QuicVersions versions) {
  if (version == kQuicVersion1) return true;
  return versions == QuicVersions::kAll && (version == kQuicVersion2 || IsReadDraft(version));
}

const QuicVersionLayout& QuicLayoutFor(std::uint32_t version, QuicVersions versions) {
  // Under kVersion1 every version, version 2 included, takes version 1's layout; ReadsQuicVersion
  // still reports only version 1 as read.
  if (versions != QuicVersions::kAll) return kVersion1Layout;
  if (version == kQuicVersion2) return kVersion2Layout;
  if (!IsReadDraft(version)) return kVersion1Layout;
  // The low byte of a draft version is its draft number. For example, 0xff00001d gives 29 and the
  // draft-29 layout, while 0xff000021 gives 33 and version 1's.
  const std::uint32_t draft = version & 0xFF;
  if (draft >= 33) return kVersion1Layout;
  return draft >= 29 ? kDraft29Layout : kDraft23Layout;
}

QuicLongType QuicLongHeaderType(std::span<const std::uint8_t> payload, QuicVersions versions) {
  ByteCursor c(payload);
  std::uint8_t first = 0;
  std::uint32_t version = 0;
  // A payload too short to hold a version still has its type bits read with version 1's layout. An
  // empty payload is read as byte 0, which gives kInitial.
  if (!ReadQuicLongHeaderStart(c, &first, &version)) version = kQuicVersion1;
  return QuicLayoutFor(version, versions).TypeOf(payload.empty() ? 0 : payload[0]);
}

bool ReadQuicLongHeaderStart(ByteCursor& c, std::uint8_t* first, std::uint32_t* version) {
  ByteCursor at = c;
  if (!at.Read8(first) || !HasQuicLongHeaderBits(*first) || !at.Read32(version)) return false;
  c = at;
  return true;
}

bool ReadQuicConnectionId(ByteCursor& c, std::span<const std::uint8_t>* id) {
  ByteCursor block;
  if (!c.ReadBlock(1, &block)) return false;
  *id = block.rest();
  return true;
}

std::pair<std::span<const std::uint8_t>, bool> QuicLongHeaderDCID(std::span<const std::uint8_t> payload) {
  ByteCursor c(payload);
  std::uint8_t first = 0;
  std::uint32_t version = 0;
  std::span<const std::uint8_t> dcid;
  // Only the shared start is read before the ID, so this works for any version and packet type.
  if (!ReadQuicLongHeaderStart(c, &first, &version) || !ReadQuicConnectionId(c, &dcid)) return {{}, false};
  return {dcid, true};
}

std::pair<std::span<const std::uint8_t>, bool> QuicLongHeaderSCID(std::span<const std::uint8_t> payload) {
  ByteCursor c(payload);
  std::uint8_t first = 0;
  std::uint32_t version = 0;
  // The DCID has to be read first, because the SCID comes after it.
  std::span<const std::uint8_t> dcid, scid;
  if (!ReadQuicLongHeaderStart(c, &first, &version) || !ReadQuicConnectionId(c, &dcid) ||
      !ReadQuicConnectionId(c, &scid)) {
    return {{}, false};
  }
  return {scid, true};
}

}  // namespace commons
