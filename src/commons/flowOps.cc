#include "commons/flowOps.h"

namespace commons {

PacketRefs get_transport_packets_of_direction(const Flow& flow, std::uint8_t direction,
                                              std::int64_t packet_limit) {
  PacketRefs out;
  if (!flow.Packets || packet_limit <= 0) return out;
  const std::size_t limit = static_cast<std::size_t>(packet_limit);
  for (const PacketInfo& p : *flow.Packets) {
    if (out.size() >= limit) break;
    if (p.Direction == direction) out.push_back(&p);
  }
  return out;
}

void Flow::Get_Set_SNI() {}

}  // namespace commons
