#include "core/dns_hook.h"

namespace core {

void handleDnsPacket(capture::Packet&, const commons::FiveTuple&) {}

}  // namespace core
