#include "commons/quic_parser.h"

#include <algorithm>
#include <cstring>

#include "commons/quic_crypto.h"

namespace commons {

using capture::ByteCursor;

namespace {

constexpr std::uint64_t kFramePadding = 0x00;
constexpr std::uint64_t kFramePing = 0x01;
constexpr std::uint64_t kFrameCrypto = 0x06;

}  // namespace

bool ReadQuicVarInt(ByteCursor& c, std::uint64_t* v) {
  const ByteCursor::Bytes rest = c.rest();
  // The two high bits of the first byte give the encoding's length: 1, 2, 4 or 8 bytes.
  const std::size_t len = rest.empty() ? 1 : std::size_t{1} << (rest[0] >> 6);
  ByteCursor::Bytes enc;
  if (!c.ReadBytes(len, &enc)) {
    *v = 0;
    return false;
  }
  std::uint64_t x = enc[0] & 0x3F;
  for (std::size_t k = 1; k < len; ++k) x = (x << 8) | enc[k];
  *v = x;
  return true;
}

std::pair<std::vector<QUIC_CRYPTO_Frame>, bool> parse_quic_plain_text(std::span<const std::uint8_t> plainText) {
  std::vector<QUIC_CRYPTO_Frame> frames;
  ByteCursor c(plainText);
  while (!c.empty()) {
    // Clients pad Initials to 1200 bytes with runs of single-byte PADDING frames; skipping
    // a run at once is what one-frame-at-a-time would do, without a call per byte.
    const ByteCursor::Bytes rest = c.rest();
    if (rest[0] == kFramePadding) {
      std::size_t run = 1;
      while (run < rest.size() && rest[run] == kFramePadding) ++run;
      if (!c.Skip(run)) return {std::move(frames), false};
      continue;
    }
    std::uint64_t type = 0;
    if (!ReadQuicVarInt(c, &type)) return {std::move(frames), false};
    if (type == kFramePadding || type == kFramePing) continue;
    if (type != kFrameCrypto) break;  // ACK or anything else ends the walk, not the parse
    std::uint64_t offset = 0, length = 0;
    if (!ReadQuicVarInt(c, &offset) || !ReadQuicVarInt(c, &length)) return {std::move(frames), false};
    // Compared before the conversion so that a Length near 2^62 cannot be cut down to fit.
    std::span<const std::uint8_t> data;
    if (length > c.remaining() || !c.ReadBytes(static_cast<std::size_t>(length), &data)) {
      return {std::move(frames), false};
    }
    frames.push_back(QUIC_CRYPTO_Frame{static_cast<std::int64_t>(offset), data});
  }
  const bool found = !frames.empty();
  return {std::move(frames), found};
}

namespace {

// Where the parts of a client Initial lie in a payload, as far as the header tells
// without keys.
struct InitialLayout {
  bool ok = false;
  const QuicVersionLayout* version = nullptr;  // salt, labels and type bits of its version
  std::span<const std::uint8_t> dcid;
  std::size_t pnOffset = 0;
  std::uint64_t length = 0;  // the Length field: packet number and protected payload
};

InitialLayout ReadInitialLayout(std::span<const std::uint8_t> payload, QuicVersions versions) {
  InitialLayout out;
  ByteCursor c(payload);
  std::uint8_t first = 0;
  std::uint32_t version = 0;
  std::span<const std::uint8_t> dcid, scid;
  // Every non-zero version goes on: one the run does not read is tried as version 1.
  if (!ReadQuicLongHeaderStart(c, &first, &version) || version == 0) return out;
  const QuicVersionLayout& layout = QuicLayoutFor(version, versions);
  if (layout.TypeOf(first) != QuicLongType::kInitial) return out;
  if (!ReadQuicConnectionId(c, &dcid) || !ReadQuicConnectionId(c, &scid)) return out;
  out.version = &layout;
  out.dcid = dcid;

  std::uint64_t tokenLen = 0, length = 0;
  if (!ReadQuicVarInt(c, &tokenLen)) return out;
  // The Length field must follow the token, so the token cannot take every byte left.
  if (tokenLen >= c.remaining() || !c.Skip(static_cast<std::size_t>(tokenLen))) return out;
  if (!ReadQuicVarInt(c, &length)) return out;
  if (length > c.remaining()) return out;
  out.pnOffset = c.offset();
  out.length = length;
  out.ok = true;
  return out;
}

// Header protection, AEAD and frame walk with the client Initial keys of `keyDcid`.
QUIC_LH_PARSED OpenInitial(std::span<const std::uint8_t> payload, const InitialLayout& at,
                           std::span<const std::uint8_t> keyDcid) {
  QUIC_LH_PARSED out;
  const QuicInitialKeys keys = at.version->ClientInitialKeys(keyDcid);
  HeaderProtectionResult hp = removeHeaderProtection(payload, static_cast<std::int64_t>(at.pnOffset), keys.hpKey);
  if (!hp.ok) return out;
  const auto pnLen = static_cast<std::size_t>(hp.pnLen);
  if (pnLen > at.length) return out;

  const std::size_t headerLen = at.pnOffset + pnLen;
  const std::size_t packetEnd = at.pnOffset + static_cast<std::size_t>(at.length);
  auto [plain, okDecrypt] =
      decryptQUICPayload(payload.subspan(headerLen, packetEnd - headerLen), hp.packetNumber, keys.clientKey,
                         keys.clientIV, std::span<const std::uint8_t>(hp.unprotected).first(headerLen));
  if (!okDecrypt) return out;

  out.plaintext = std::move(plain);
  auto [frames, okFrames] = parse_quic_plain_text(out.plaintext);
  if (!okFrames) {
    out.plaintext.clear();
    return out;
  }
  out.frames = std::move(frames);
  out.valid = true;
  return out;
}

}  // namespace

QUIC_LH_PARSED quic_long_header_parser(std::span<const std::uint8_t> payload, QuicVersions versions) {
  const InitialLayout at = ReadInitialLayout(payload, versions);
  if (!at.ok) return {};
  return OpenInitial(payload, at, at.dcid);
}

QUIC_LH_PARSED QuicInitialParser::Parse(std::span<const std::uint8_t> payload) {
  lastBorrowed_ = false;
  const InitialLayout at = ReadInitialLayout(payload, versions_);
  if (!at.ok) return {};
  QUIC_LH_PARSED r = OpenInitial(payload, at, at.dcid);
  if (r.valid) {
    const bool known = std::any_of(keyDcids_.begin(), keyDcids_.end(), [&](const std::vector<std::uint8_t>& k) {
      return std::equal(k.begin(), k.end(), at.dcid.begin(), at.dcid.end());
    });
    if (!known && keyDcids_.size() < kMaxKeyDcids) keyDcids_.emplace_back(at.dcid.begin(), at.dcid.end());
    return r;
  }
  for (const std::vector<std::uint8_t>& k : keyDcids_) {
    if (std::equal(k.begin(), k.end(), at.dcid.begin(), at.dcid.end())) continue;  // already tried
    r = OpenInitial(payload, at, k);
    if (r.valid) {
      lastBorrowed_ = true;
      return r;
    }
  }
  return r;
}

QuicStitchResult StitchQuicCryptoStream(PacketView packets, QuicVersions versions, bool borrowKeys) {
  QuicStitchResult result;
  // The parses keep the plaintexts that the frames point into alive until the copy below.
  std::vector<QUIC_LH_PARSED> parsed;
  struct Piece {
    std::int64_t offset;
    std::span<const std::uint8_t> data;
  };
  std::vector<Piece> pieces;  // in packet and frame order
  QuicInitialParser parser(versions);
  for (const PacketInfo* p : packets) {
    if (p == nullptr) continue;
    QUIC_LH_PARSED r = borrowKeys ? parser.Parse(p->Transport_payload.view())
                                  : quic_long_header_parser(p->Transport_payload.view(), versions);
    if (!r.valid) continue;
    result.anyValidInitial = true;
    if (borrowKeys && parser.LastOpenedWithBorrowedKeys()) result.borrowedKeysUsed = true;
    for (const QUIC_CRYPTO_Frame& f : r.frames) {
      if (!f.payload.empty()) pieces.push_back({f.offset, f.payload});
    }
    parsed.push_back(std::move(r));  // moving keeps the plaintext buffer, so the spans stay valid
  }
  if (pieces.empty()) return result;

  // The stream exists when the byte ranges, sorted by start, cover 0 to their highest end
  // without a hole. Working on ranges keeps a huge Offset from costing anything.
  std::vector<Piece> sorted = pieces;
  std::sort(sorted.begin(), sorted.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  if (sorted.front().offset != 0) return result;
  std::int64_t coveredEnd = 0;
  for (const Piece& piece : sorted) {
    if (piece.offset > coveredEnd) return result;  // hole
    coveredEnd = std::max(coveredEnd, piece.offset + static_cast<std::int64_t>(piece.data.size()));
  }

  // Every position is covered; writing the pieces last-to-first leaves at each position
  // the byte of the first packet (and frame) that carried it.
  std::vector<std::uint8_t> stream(static_cast<std::size_t>(coveredEnd));
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::memcpy(stream.data() + it->offset, it->data.data(), it->data.size());
  }
  result.stream = std::move(stream);
  return result;
}

}  // namespace commons
