#include "commons/tcp_reassembly.h"

#include <algorithm>
#include <cstring>

namespace commons {
namespace {

// A run of payload bytes at consecutive sequence positions [start, start + bytes.size()),
// positions taken as plain unsigned values below 2^32.
struct Piece {
  std::uint64_t start;
  std::span<const std::uint8_t> bytes;
};

constexpr std::uint64_t kSeqSpace = std::uint64_t{1} << 32;

}  // namespace

TcpStream reassemble_tcp(PacketView packets) {
  // Each payload becomes one piece, or two when it runs over the top of the sequence space
  // (positions are taken modulo 2^32 and not unwrapped). Work is a sort of these few pieces
  // plus one pass over the payload bytes; no per-position map is built.
  Piece local[48];
  std::vector<Piece> spill;
  std::size_t n = 0;
  const std::size_t cap = packets.size() * 2 <= std::size(local) ? std::size(local) : 0;
  if (cap == 0) spill.reserve(packets.size() * 2);
  auto add = [&](Piece p) {
    if (cap != 0) {
      local[n++] = p;
    } else {
      spill.push_back(p);
    }
  };
  for (const PacketInfo* pkt : packets) {
    std::span<const std::uint8_t> payload = pkt->Transport_payload.view();
    if (payload.empty()) continue;
    const std::uint64_t seq = pkt->TCP_SEQ;
    const std::uint64_t room = kSeqSpace - seq;  // positions before the wrap
    if (payload.size() <= room) {
      add({seq, payload});
    } else {
      add({seq, payload.first(room)});
      add({0, payload.subspan(room)});
    }
  }
  std::span<Piece> pieces = cap != 0 ? std::span<Piece>(local, n) : std::span<Piece>(spill);
  if (pieces.empty()) return {};

  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
  const std::uint64_t minSeq = pieces.front().start;
  std::uint64_t maxEnd = 0;  // one past the highest position
  for (const Piece& p : pieces) maxEnd = std::max(maxEnd, p.start + p.bytes.size());
  const std::uint64_t span = maxEnd - minSeq;
  if (span > kMaxReassemblySpan) return {};

  TcpStream out;
  out.stream.assign(span, 0);
  out.present.assign(span, 0);
  // Pieces come by ascending start, so the positions already written that a piece overlaps
  // are exactly [start, coveredEnd): the piece that reached coveredEnd started no later.
  std::uint64_t coveredEnd = minSeq;
  for (const Piece& p : pieces) {
    const std::uint64_t end = p.start + p.bytes.size();
    const std::uint64_t off = p.start - minSeq;
    std::uint64_t overlap = 0;
    if (coveredEnd > p.start) {
      overlap = std::min(end, coveredEnd) - p.start;
      if (std::memcmp(out.stream.data() + off, p.bytes.data(), overlap) != 0) return {};
    }
    if (end > coveredEnd) {
      const std::uint64_t fresh = p.bytes.size() - overlap;
      std::memcpy(out.stream.data() + off + overlap, p.bytes.data() + overlap, fresh);
      std::memset(out.present.data() + off + overlap, 1, fresh);
      coveredEnd = end;
    }
  }
  return out;
}

}  // namespace commons
