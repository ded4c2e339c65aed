// The five-tuple of a decoded packet.
#pragma once

#include <utility>

#include "capture/packet.h"
#include "commons/five_tuple.h"

namespace commons {

// The packet's five-tuple in its own direction (the sender is the client): addresses of its
// first IPv4 layer, else of its first IPv6 layer; ports of its first TCP layer (protocol 6),
// else of its first UDP layer (protocol 17). `second` is false, with the empty record, when
// the packet has no IP layer or no TCP/UDP layer.
std::pair<FiveTuple, bool> GetFiveTupleFromPacket(capture::Packet& packet);

}  // namespace commons
