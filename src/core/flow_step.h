// The per-packet step: a packet's five-tuple finds its key in the flow table, and the packet
// joins one of the key's flows, opens the first one, or closes the newest by a split rule and
// opens its continuation.
#pragma once

#include <cstdint>
#include <span>

#include "capture/packet.h"
#include "commons/flow.h"
#include "core/context.h"
#include "core/flow_table.h"

namespace core {

// A packet's five-tuple (as commons::GetFiveTupleFromPacket gives it) and its flow-table hash,
// worked out ahead of ProcessPacket, on the thread that hands packets over.
struct PacketKey {
  commons::FiveTuple five_tuple;
  std::uint64_t hash = 0;  // FlowTable::KeyHash(five_tuple) when `ok`
  bool ok = false;         // false: no TCP or UDP five-tuple
};
PacketKey KeyOfPacket(capture::Packet& packet);

// The step for one packet (`key` == KeyOfPacket(packet)): the DNS hook sees it, then it goes to
// the flows of its key. True when the packet had a TCP or UDP five-tuple and went to the flow
// table (also when the flow table then dropped it for an implausible timestamp).
bool ProcessPacket(RunContext& ctx, capture::Packet& packet, const PacketKey& key, FlowTable& mp,
                   std::int64_t& flow_id);

// Puts one packet into `flows`, the list of `key` (hash `h`, the table's orientation; the packet
// travels in it when `direction` is 0), or, when `flows` is null (the key is not in `mp` yet),
// into a new flow that enters the key. The packet joins a flow, opens the key's first one, or
// closes the newest by a split rule and opens its continuation; a packet with an implausible
// timestamp is only counted.
void AddPacketToFlows(RunContext& ctx, capture::Packet& packet, FlowTable& mp, FlowList* flows, std::uint8_t direction,
                      const commons::FiveTuple& key, std::uint64_t h, std::int64_t& flow_id);

// A current list this long (the run's `writeEarlyAt`) is written early (the flow goes on with a
// fresh one): the step asks for a clean-up when a flow reaches it, and the clean-up hands such
// flows back.
inline bool HoldsFullBatch(const RunContext& ctx, const commons::Flow& f) {
  return static_cast<std::int64_t>(f.Packets.size()) >= ctx.writeEarlyAt;
}

// Payload of the first TCP layer, else of the first UDP layer, else empty. A view into the packet.
std::span<const std::uint8_t> get_packet_transport_payload(capture::Packet& packet);
// Sequence number of the first TCP layer; 0 without one.
std::uint32_t get_tcp_seq_num(capture::Packet& packet);

struct TcpFlags {
  bool SYN = false;
  bool ACK = false;
  bool FIN = false;
  bool RST = false;
};
// Flags of the first TCP layer; all false without one.
TcpFlags getTcpFlags(capture::Packet& packet);

}  // namespace core
