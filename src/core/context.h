// Run-wide context that the per-packet code reads, and the run's shared map types.
// The driver installs every reference once at start-up; readers skip their work while
// nothing is installed.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "commons/flow.h"
#include "commons/key_hasher.h"
#include "commons/ts_sanity.h"

namespace commons {
class DNSObsCollector;
}

namespace core {

class DnsObsWriter;

// Five-tuple -> what the last named flow of that five-tuple left behind. Never cleared.
using SniCarryMap = std::unordered_map<commons::FiveTuple, commons::SNIInfo, commons::FiveTupleHash>;
// Ids of flows whose packets were partly written by a packets-only job.
using SavedIds = std::unordered_set<std::int64_t>;

extern commons::SessionDiagnostics* sessionDiag;
extern DnsObsWriter* dnsObsWriter;
extern commons::DNSObsCollector* dnsCollector;
extern SniCarryMap* sniCarryMapRef;

void SetSessionDiagnostics(commons::SessionDiagnostics* d);
void SetDnsObsWriter(DnsObsWriter* w);
void SetDnsCollector(commons::DNSObsCollector* c);
void SetSniCarryMap(SniCarryMap* m);

}  // namespace core
