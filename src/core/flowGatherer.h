// Packet dispatch, the flow table with its split rules, and clean-up.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/packet.h"
#include "commons/data.h"
#include "core/context.h"
#include "core/flow_table.h"

namespace core {

// True when the packet had a TCP or UDP five-tuple and went to the flow table.
bool ProcessPacket(capture::Packet& packet, FlowTable& mp, std::int64_t& flow_id);

void AddPacketToFlows(capture::Packet& packet, FlowTable& mp, std::uint8_t direction,
                      const commons::FiveTuple& five_tuple, std::int64_t& flow_id);

// Closes idle flows (every flow when `final`), drops or finishes the closed ones into
// `final_flows`, and returns the open flows holding PACKET_BATCH_WRITE_SIZE packets or more,
// already resolved. The returned pointers refer to flows that stay in `mp`.
std::vector<commons::Flow*> CleanUp(commons::Instant current_timestamp, FlowTable& mp, bool final,
                                    std::vector<commons::FlowPtr>& final_flows, const SavedIds& saved_ids,
                                    SniCarryMap& sniCarryMap);

}  // namespace core
