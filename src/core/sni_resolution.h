// Final SNI resolution of a flow, with five-tuple and QUIC connection-ID carry.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "commons/data.h"
#include "core/context.h"

namespace core {

extern const std::unordered_set<std::uint16_t> nonTLSPortSet;

bool isNonTLSPort(const commons::FiveTuple& ft);
void resolveFlowSNI(commons::Flow& flow, SniCarryMap& sniCarryMap);

}  // namespace core
