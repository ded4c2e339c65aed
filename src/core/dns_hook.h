// DNS hook: notes queries, matches responses and records their address answers.
#pragma once

#include "capture/packet.h"
#include "commons/five_tuple.h"
#include "core/context.h"

namespace core {

// `ft` is the packet's five-tuple in its sender's orientation. Does nothing while the run has
// no DNS writer.
void handleDnsPacket(RunContext& ctx, capture::Packet& packet, const commons::FiveTuple& ft);

}  // namespace core
