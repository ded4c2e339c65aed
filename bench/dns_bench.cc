// DNS response parsing and query tracking, per message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commons/dns_obs.h"
#include "support/hex.h"

namespace {

// A real response: two CNAME hops and 8 AAAA records, names compressed.
const testsupport::Bytes kNetflix = testsupport::FixtureHex("dns/netflix_aaaa_response.hex");

void BM_ParseCnameChainAAAA(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration parses the same payload with the same fixed second argument, so every pass
    // does identical work.
    auto answers = commons::ParseDNSPayload(kNetflix, 1'700'000'000'000'000'000);
    benchmark::DoNotOptimize(answers);
  }
  // Bytes processed is the payload length times the number of iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kNetflix.size()));
}
BENCHMARK(BM_ParseCnameChainAAAA);

void BM_NormalizeUnicodeName(benchmark::State& state) {
  // The name mixes case, contains non-ASCII UTF-8 bytes and ends with a trailing dot.
  const std::string name =
      "WWW.B\xC3\xBC"
      "CHER.Example.DE.";
  for (auto _ : state) benchmark::DoNotOptimize(commons::normalizeName(name));
}
BENCHMARK(BM_NormalizeUnicodeName);

// One query noted and answered, with the window always full.
void BM_TrackerQueryAndResponse(benchmark::State& state) {
  // diag is declared before t, so it is destroyed after the collector that holds its address.
  commons::SessionDiagnostics diag;
  auto t = commons::NewDNSObsCollector(true, &diag);
  const std::uint8_t c[4] = {10, 0, 0, 2}, r[4] = {10, 0, 0, 1};
  const auto client = commons::IPAddress::FromBytes(c), resolver = commons::IPAddress::FromBytes(r);
  std::uint32_t i = 0;
  for (auto _ : state) {
    // The low 16 bits of i give the ID and the high bits raise the port, so i=65537 gives port
    // 1025 and ID 1. A (port, ID) pair repeats only after 2^32 iterations.
    const auto port = static_cast<std::uint16_t>(1024 + (i >> 16)), id = static_cast<std::uint16_t>(i);
    t->NoteQuery(client, resolver, port, 53, id);
    benchmark::DoNotOptimize(t->CheckResponse(resolver, client, 53, port, id));
    ++i;
  }
}
BENCHMARK(BM_TrackerQueryAndResponse);

}  // namespace

BENCHMARK_MAIN();
