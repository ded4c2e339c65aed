/*
 * Holds process-wide pointers to the diagnostics, DNS observation writer, DNS collector and SNI
 * carry map, each set only through its setter and null until then.
 */
#include "core/context.h"

namespace core {

commons::SessionDiagnostics* sessionDiag = nullptr;
DnsObsWriter* dnsObsWriter = nullptr;
commons::DNSObsCollector* dnsCollector = nullptr;
SniCarryMap* sniCarryMapRef = nullptr;

void SetSessionDiagnostics(commons::SessionDiagnostics* d) { sessionDiag = d; }
void SetDnsObsWriter(DnsObsWriter* w) { dnsObsWriter = w; }
void SetDnsCollector(commons::DNSObsCollector* c) { dnsCollector = c; }
void SetSniCarryMap(SniCarryMap* m) { sniCarryMapRef = m; }

}  // namespace core
