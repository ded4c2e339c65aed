#include "commons/quicParser.h"

#include <algorithm>
#include <cstring>

#include "commons/constants.h"
#include "commons/quicCrypto.h"
#include "commons/utils.h"

namespace commons {

namespace {

constexpr std::uint64_t kFramePadding = 0x00;
constexpr std::uint64_t kFramePing = 0x01;
constexpr std::uint64_t kFrameCrypto = 0x06;

}  // namespace

std::tuple<std::uint64_t, std::size_t, bool> read_var_int(std::span<const std::uint8_t> buf, std::size_t i) {
  if (i >= buf.size()) return {0, i, false};
  const std::size_t len = std::size_t{1} << (buf[i] >> 6);
  if (buf.size() - i < len) return {0, i, false};
  std::uint64_t v = buf[i] & 0x3F;
  for (std::size_t k = 1; k < len; ++k) v = (v << 8) | buf[i + k];
  return {v, i + len, true};
}

bool is_quic_long_header(std::span<const std::uint8_t> payload) {
  if (payload.size() < 6 || !HasQuicLongHeaderBits(payload[0])) return false;
  const auto [version, ok] = readUint32(payload, 1);
  return ok && version != 0;
}

std::pair<std::span<const std::uint8_t>, bool> QuicLongHeaderDCID(std::span<const std::uint8_t> payload) {
  if (payload.size() < 6 || !HasQuicLongHeaderBits(payload[0])) return {{}, false};
  const std::size_t d = payload[5];
  if (payload.size() < 6 + d) return {{}, false};
  return {payload.subspan(6, d), true};
}

std::pair<std::span<const std::uint8_t>, bool> QuicLongHeaderSCID(std::span<const std::uint8_t> payload) {
  if (payload.size() < 7 || !HasQuicLongHeaderBits(payload[0])) return {{}, false};
  const std::size_t d = payload[5];
  if (payload.size() < 7 + d) return {{}, false};
  const std::size_t s = payload[6 + d];
  if (payload.size() < 7 + d + s) return {{}, false};
  return {payload.subspan(7 + d, s), true};
}

std::pair<std::vector<QUIC_CRYPTO_Frame>, bool> parse_quic_plain_text(std::span<const std::uint8_t> plainText) {
  std::vector<QUIC_CRYPTO_Frame> frames;
  const std::size_t n = plainText.size();
  std::size_t i = 0;
  while (i < n) {
    // Clients pad Initials to 1200 bytes with runs of single-byte PADDING frames; skipping
    // a run at once is what one-frame-at-a-time would do, without a call per byte.
    if (plainText[i] == kFramePadding) {
      while (i < n && plainText[i] == kFramePadding) ++i;
      continue;
    }
    auto [type, next, ok] = read_var_int(plainText, i);
    if (!ok) return {std::move(frames), false};
    if (type == kFramePadding || type == kFramePing) {
      i = next;
      continue;
    }
    if (type != kFrameCrypto) break;  // ACK or anything else ends the walk, not the parse
    auto [offset, afterOffset, okOffset] = read_var_int(plainText, next);
    if (!okOffset) return {std::move(frames), false};
    auto [length, dataStart, okLength] = read_var_int(plainText, afterOffset);
    if (!okLength) return {std::move(frames), false};
    // Compared as a remainder so that a Length near 2^62 cannot overflow the sum.
    if (length > n - dataStart) return {std::move(frames), false};
    frames.push_back(QUIC_CRYPTO_Frame{static_cast<std::int64_t>(offset),
                                       plainText.subspan(dataStart, static_cast<std::size_t>(length))});
    i = dataStart + static_cast<std::size_t>(length);
  }
  const bool found = !frames.empty();
  return {std::move(frames), found};
}

namespace {

// Where the parts of a client Initial lie in a payload, as far as the header tells
// without keys.
struct InitialLayout {
  bool ok = false;
  std::span<const std::uint8_t> dcid;
  std::size_t pnOffset = 0;
  std::uint64_t length = 0;  // the Length field: packet number and protected payload
};

InitialLayout ReadInitialLayout(std::span<const std::uint8_t> payload) {
  InitialLayout out;
  const std::size_t L = payload.size();
  if (!is_quic_long_header(payload)) return out;
  if (((payload[0] >> 4) & 0x03) != QUIC_INITIAL_TYPE) return out;
  // The version is not compared: every non-zero version is tried with the version 1 keys.
  const auto [dcidLen, okDcidLen] = readUint8(payload, 5);
  const std::size_t d = dcidLen;
  if (!okDcidLen || L < 6 + d) return out;
  out.dcid = payload.subspan(6, d);
  const auto [scidLen, okScidLen] = readUint8(payload, 6 + d);
  if (!okScidLen) return out;
  std::size_t idx = 7 + d + scidLen;
  if (L <= idx) return out;

  auto [tokenLen, afterTokenLen, okToken] = read_var_int(payload, idx);
  if (!okToken) return out;
  if (tokenLen >= L - afterTokenLen) return out;  // L must exceed the index past the token
  idx = afterTokenLen + static_cast<std::size_t>(tokenLen);

  auto [length, pnOffset, okLength] = read_var_int(payload, idx);
  if (!okLength) return out;
  if (length > L - pnOffset) return out;
  out.pnOffset = pnOffset;
  out.length = length;
  out.ok = true;
  return out;
}

// Header protection, AEAD and frame walk with the client Initial keys of `keyDcid`.
QUIC_LH_PARSED OpenInitial(std::span<const std::uint8_t> payload, const InitialLayout& at,
                           std::span<const std::uint8_t> keyDcid) {
  QUIC_LH_PARSED out;
  const QuicInitialKeys keys = getSecretsAndKeys(keyDcid, QuicSalt);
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

QUIC_LH_PARSED quic_long_header_parser(std::span<const std::uint8_t> payload) {
  const InitialLayout at = ReadInitialLayout(payload);
  if (!at.ok) return {};
  return OpenInitial(payload, at, at.dcid);
}

QUIC_LH_PARSED QuicInitialParser::Parse(std::span<const std::uint8_t> payload) {
  lastBorrowed_ = false;
  const InitialLayout at = ReadInitialLayout(payload);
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

QuicStitchResult StitchQuicCryptoStream(PacketView packets, bool borrowKeys) {
  QuicStitchResult result;
  // The parses keep the plaintexts that the frames point into alive until the copy below.
  std::vector<QUIC_LH_PARSED> parsed;
  struct Piece {
    std::int64_t offset;
    std::span<const std::uint8_t> data;
  };
  std::vector<Piece> pieces;  // in packet and frame order
  QuicInitialParser parser;
  for (const PacketInfo* p : packets) {
    if (p == nullptr) continue;
    QUIC_LH_PARSED r =
        borrowKeys ? parser.Parse(p->Transport_payload.view()) : quic_long_header_parser(p->Transport_payload.view());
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

std::optional<std::vector<std::uint8_t>> quicFrameStitcher(PacketView packets) {
  return StitchQuicCryptoStream(packets).stream;
}

}  // namespace commons
