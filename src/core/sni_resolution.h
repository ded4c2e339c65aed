// Final SNI resolution of a flow, with five-tuple and QUIC connection-ID carry.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "commons/flow.h"
#include "core/context.h"

namespace core {

// Ports whose traffic is taken for plain text (HTTP, DNS, DHCP, NTP, NetBIOS, mDNS, STUN,
// SSDP, SNMP): a flow on one of them without a name is SNIReason::kNotTLS, not a parse failure.
extern const std::unordered_set<std::uint16_t> nonTLSPortSet;

// True when the server port, or else the client port, is in nonTLSPortSet.
bool isNonTLSPort(const commons::FiveTuple& ft);

// Leaves the flow's name, protocol and last client sequence number under its five-tuple for
// the flows of that five-tuple that follow.
void StoreCarry(SniCarryMap& sniCarryMap, const commons::Flow& flow);

// Settles the flow's SNI, ALPN and Reason: examines the flow if it has not been examined
// ("na"), then either passes a found name on (the run's carry map, and for UDP its QUIC
// connection-ID index) or applies the carry and classification rules to a flow without one.
// Appends one flow_pathology entry to the run's diagnostics record per call. `settled`: the
// flow's kept payloads hold their bytes.
void resolveFlowSNI(RunContext& ctx, commons::Flow& flow, const commons::CopiesSettled& settled);

}  // namespace core
