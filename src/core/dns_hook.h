// DNS hook: notes queries, matches responses and records their address answers.
#pragma once

#include "capture/packet.h"
#include "commons/data.h"

namespace core {

void handleDnsPacket(capture::Packet& packet, const commons::FiveTuple& ft);

}  // namespace core
