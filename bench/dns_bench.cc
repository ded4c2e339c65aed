// DNS response parsing and query tracking, per message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commons/dns_obs.h"

namespace {

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A real response: two CNAME hops and 8 AAAA records, names compressed.
const std::vector<std::uint8_t> kNetflix = FromHex(
    "9a6181800001000a0000000003696f73046e636370076e6574666c697803636f6d00001c0001c00c000500010000006f000f03"
    "696f73046e6363700367656fc015c032000500010000016b001c03696f73046e6363700975732d776573742d320670726f6461"
    "61c015c04d001c00010000000b001026200108700f0000000000003429fe2ac04d001c00010000000b001026200108700f0000"
    "00000000342ad0dbc04d001c00010000000b001026200108700f000000000000342b140bc04d001c00010000000b0010262001"
    "08700f000000000000342b6f3cc04d001c00010000000b001026200108700f0000000000003429c30fc04d001c00010000000b"
    "001026200108700f000000000000342b5b3ac04d001c00010000000b001026200108700f000000000000342aa9ecc04d001c00"
    "010000000b001026200108700f000000000000342acc57");

void BM_ParseCnameChainAAAA(benchmark::State& state) {
  for (auto _ : state) {
    auto answers = commons::ParseDNSPayload(kNetflix, 1'700'000'000'000'000'000);
    benchmark::DoNotOptimize(answers);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kNetflix.size()));
}
BENCHMARK(BM_ParseCnameChainAAAA);

void BM_NormalizeUnicodeName(benchmark::State& state) {
  const std::string name = "WWW.B\xC3\xBC" "CHER.Example.DE.";
  for (auto _ : state) benchmark::DoNotOptimize(commons::normalizeName(name));
}
BENCHMARK(BM_NormalizeUnicodeName);

// One query noted and answered, with the window always full.
void BM_TrackerQueryAndResponse(benchmark::State& state) {
  commons::SessionDiagnostics diag;
  auto t = commons::NewDNSObsCollector(true, &diag);
  const std::uint8_t c[4] = {10, 0, 0, 2}, r[4] = {10, 0, 0, 1};
  const auto client = commons::IPAddress::FromBytes(c), resolver = commons::IPAddress::FromBytes(r);
  std::uint32_t i = 0;
  for (auto _ : state) {
    const auto port = static_cast<std::uint16_t>(1024 + (i >> 16)), id = static_cast<std::uint16_t>(i);
    t->NoteQuery(client, resolver, port, 53, id);
    benchmark::DoNotOptimize(t->CheckResponse(resolver, client, 53, port, id));
    ++i;
  }
}
BENCHMARK(BM_TrackerQueryAndResponse);

}  // namespace

BENCHMARK_MAIN();
