// Fuzzes the DNS response parser: any bytes must parse without reading out of bounds,
// and every answer must carry an address text and the time passed in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "commons/dns_obs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> msg(data, size);
  constexpr commons::Instant kTs = 1'700'000'000'000'000'000;
  for (const commons::DNSAnswer& a : commons::ParseDNSPayload(msg, kTs)) {
    if (a.IP.empty() || a.AnswerTs != kTs) std::abort();
  }
  // Names starting anywhere, as CNAME targets may.
  if (size > 0) {
    auto n = commons::parseDNSName(msg, data[0] % size);
    if (n.Ok) {
      std::string norm = commons::normalizeName(n.Name);
      (void)norm;
    } else if (!n.Name.empty() || n.Next != 0) {
      std::abort();
    }
  }
  return 0;
}
