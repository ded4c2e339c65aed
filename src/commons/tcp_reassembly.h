// TCP byte reassembly: the bytes one side of a connection sent, from its packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "commons/packet_list.h"

namespace commons {

// Largest number of sequence positions a reassembled stream may cover. It bounds the
// memory one flow side can make us allocate, whatever sequence numbers a capture holds.
inline constexpr std::uint64_t kMaxReassemblySpan = 1048576;

// The bytes one side of a TCP connection sent. Index k stands for sequence position
// minSeq + k, minSeq being the lowest position any payload byte occupies. `present[k]` is 1
// when some packet carried that byte and 0 for a hole (whose `stream` byte is 0). Both
// sequences have the same length; both empty is the refusal.
struct TcpStream {
  std::vector<std::uint8_t> stream;
  std::vector<std::uint8_t> present;  // one flag (0 or 1) per byte of `stream`
};

// Rebuilds the bytes from the payloads and sequence numbers of `packets` (only
// Transport_payload and TCP_SEQ are read; packets without payload add nothing).
// Refuses (empty result) when two packets disagree about a byte, when no packet has a
// payload, or when the bytes would cover more than kMaxReassemblySpan positions.
// Sequence numbers are ordered as plain unsigned values: bytes that run across the top
// of the sequence space span nearly 2^32 positions and are refused. Because disagreement
// refuses and equal bytes merge, the order of `packets` does not matter.
TcpStream reassemble_tcp(PacketView packets);

}  // namespace commons
