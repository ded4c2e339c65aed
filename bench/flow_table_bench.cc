// The flow table's keyed hash against the unkeyed one it replaced, and the table under a scan
// (every key new), with and without a flow per key.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/flow_table.h"
#include "support/crafted_keys.h"

namespace {

using commons::FiveTuple;
using commons::IPAddress;

std::vector<FiveTuple> Keys(bool v6, std::size_t n) {
  std::vector<FiveTuple> keys;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t c[16] = {0x20, 0x01, 0x0d, 0xb8}, s[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff};
    for (int b = 0; b < 4; ++b) c[12 + b] = std::uint8_t((i * 2654435761u) >> (8 * b));
    if (!v6) {
      c[0] = 10, s[0] = 192, s[1] = 0, s[2] = 2, s[3] = 1;
      for (int b = 1; b < 4; ++b) c[b] = std::uint8_t(i >> (8 * b));
    }
    FiveTuple t;
    t.ClientIP = IPAddress::FromBytes({c, v6 ? 16u : 4u});
    t.ServerIP = IPAddress::FromBytes({s, v6 ? 16u : 4u});
    t.ClientPort = std::uint16_t(1024 + i % 60000);
    t.ServerPort = 443;
    t.Protocol = 6;
    keys.push_back(t);
  }
  return keys;
}

void BM_KeyedHash(benchmark::State& state) {
  const auto keys = Keys(state.range(0) != 0, 1024);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(core::FlowTable::KeyHash(keys[i++ & 1023]));
}
BENCHMARK(BM_KeyedHash)->Arg(0)->Arg(1)->ArgName("v6");

// The hash the table had before it was keyed (an invertible mix), for comparison.
void BM_UnkeyedHash(benchmark::State& state) {
  const auto keys = Keys(state.range(0) != 0, 1024);
  std::size_t i = 0;
  for (auto _ : state) {
    const FiveTuple& k = keys[i++ & 1023];
    auto [clo, chi] = k.ClientIP.Words();
    auto [slo, shi] = k.ServerIP.Words();
    benchmark::DoNotOptimize(testsupport::UnkeyedFlowTableHash(
        testsupport::UnkeyedEndpointHash(clo, chi, k.ClientPort, k.ClientIP.len),
        testsupport::UnkeyedEndpointHash(slo, shi, k.ServerPort, k.ServerIP.len), k.Protocol));
  }
}
BENCHMARK(BM_UnkeyedHash)->Arg(0)->Arg(1)->ArgName("v6");

// A scan: one million new keys entered one after the other without a flow (as a packet with an
// implausible time enters its key), the table growing as it goes.
void BM_ScanInsert(benchmark::State& state) {
  const auto keys = Keys(false, 1 << 20);
  for (auto _ : state) {
    core::FlowTable t;
    for (const FiveTuple& k : keys) benchmark::DoNotOptimize(t.FindPairOrInsert(k, core::FlowTable::KeyHash(k)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_ScanInsert)->Unit(benchmark::kMillisecond);

// The same scan as the packet step meets it: each key is looked up, missed, and entered with
// the flow made for its first packet.
void BM_ScanNewFlows(benchmark::State& state) {
  const auto keys = Keys(false, 1 << 20);
  for (auto _ : state) {
    core::FlowTable t;
    for (const FiveTuple& k : keys) {
      const std::uint64_t h = core::FlowTable::KeyHash(k);
      if (t.FindPair(k, h).list != nullptr) continue;
      auto f = std::make_unique<commons::Flow>();
      f->FiveTuple = k;
      t.InsertWithFlow(h, std::move(f));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_ScanNewFlows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
