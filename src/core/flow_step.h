// Packet dispatch, the flow table with its split rules, and clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "capture/packet.h"
#include "commons/data.h"
#include "core/context.h"
#include "core/flow_table.h"

namespace core {

// True when the packet had a TCP or UDP five-tuple and went to the flow table (also when the
// flow table then dropped it for an implausible timestamp).
bool ProcessPacket(capture::Packet& packet, FlowTable& mp, std::int64_t& flow_id);

// A packet's five-tuple (as commons::GetFiveTupleFromPacket gives it) and its flow-table hash,
// worked out ahead of ProcessPacket, e.g. on the thread that hands packets over.
struct PacketKey {
  commons::FiveTuple five_tuple;
  std::uint64_t hash = 0;  // FlowTable::KeyHash(five_tuple) when `ok`
  bool ok = false;         // false: no TCP or UDP five-tuple
};
PacketKey KeyOfPacket(capture::Packet& packet);

// A packet moved together with its key.
struct KeyedPacket {
  capture::Packet packet;
  PacketKey key;
};

// ProcessPacket for a packet whose key is already known (`key` == KeyOfPacket(packet)).
bool ProcessPacket(capture::Packet& packet, const PacketKey& key, FlowTable& mp, std::int64_t& flow_id);

// Puts one packet into the flows of `five_tuple`, a key of `mp` in the table's orientation;
// `direction` is 0 when the packet travels in that orientation. Enters the key when absent.
void AddPacketToFlows(capture::Packet& packet, FlowTable& mp, std::uint8_t direction,
                      const commons::FiveTuple& five_tuple, std::int64_t& flow_id);

// Closes idle flows (every flow when `final`), drops or finishes the closed ones into
// `final_flows`, and returns the open flows holding PACKET_BATCH_WRITE_SIZE packets or more,
// already resolved. The returned pointers refer to flows that stay in `mp`.
// Names are carried through the installed carry map (SetSniCarryMap), as a split does; without
// one, only within this call.
// In a final clean-up, `on_finished` (when set) is called after each flow is appended to
// `final_flows`; it may take the flows gathered so far away (to save them while the rest are
// still being resolved). Flows are appended in the same order either way.
std::vector<commons::Flow*> CleanUp(commons::Instant current_timestamp, FlowTable& mp, bool final,
                                    std::vector<commons::FlowPtr>& final_flows, const SavedIds& saved_ids,
                                    const std::function<void()>& on_finished = {});

// A key of the flow table with the id of its oldest flow, the order in which clean-up goes
// through keys.
struct KeyByOldest {
  std::int64_t oldest = 0;
  FlowTable::FlowList* flows = nullptr;
};
// Orders `keys` by `oldest` (ids unique), in time linear in their number.
void SortByOldest(std::vector<KeyByOldest>& keys);

// The stored record of one packet; the payload is copied only when `keep_payload`.
commons::PacketInfo GetPacketInfoFromGoPacket(capture::Packet& packet, std::uint8_t direction, bool keep_payload);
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

// Serial-number order: `a` lies 1 to 2^31 - 1 ahead of `b`, across the wrap.
inline bool seqStrictlyAfter(std::uint32_t a, std::uint32_t b) {
  return a != b && static_cast<std::uint32_t>(a - b) < 0x80000000u;
}

}  // namespace core
