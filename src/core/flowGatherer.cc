#include "core/flowGatherer.h"

namespace core {

bool ProcessPacket(capture::Packet&, FlowTable&, std::int64_t&) { return false; }

void AddPacketToFlows(capture::Packet&, FlowTable&, std::uint8_t, const commons::FiveTuple&, std::int64_t&) {}

std::vector<commons::Flow*> CleanUp(commons::Instant, FlowTable&, bool, std::vector<commons::FlowPtr>&,
                                    const SavedIds&, SniCarryMap&) {
  return {};
}

}  // namespace core
