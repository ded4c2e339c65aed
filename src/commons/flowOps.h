// Per-flow operations: the packets of one direction, and the per-flow SNI step
// (Flow::Get_Set_SNI, declared with the record in flow.h).
#pragma once

#include <cstdint>

#include "commons/flow.h"

namespace commons {

// The first `packet_limit` packets of `flow` travelling in `direction`, in arrival order, as
// pointers into the flow's packet list (valid while that list is unchanged). Packets without
// a payload take their place too, so nothing past the first `packet_limit` of the direction
// is ever looked at.
PacketRefs get_transport_packets_of_direction(const Flow& flow, std::uint8_t direction, std::int64_t packet_limit);

}  // namespace commons
