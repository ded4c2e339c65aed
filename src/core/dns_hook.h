// DNS hook: notes queries, matches responses and records their address answers.
#pragma once

#include "capture/packet.h"
#include "commons/five_tuple.h"

namespace core {

void handleDnsPacket(capture::Packet& packet, const commons::FiveTuple& ft);

}  // namespace core
