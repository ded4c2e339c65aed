// Cost of the per-flow SNI resolution work that runs at clean-up: the QUIC connection-ID
// lookup over a flow's short-header packets, and resolving named and unnamed TCP flows.
#include <benchmark/benchmark.h>

#include "core/quic_cid_index.h"
#include "core/sni_resolution.h"

namespace {

std::vector<std::uint8_t> Id(std::uint32_t n, std::size_t len) {
  std::vector<std::uint8_t> id(len);
  for (std::size_t i = 0; i < len; ++i) id[i] = static_cast<std::uint8_t>((n * 2654435761u) >> (8 * (i % 4)));
  id[0] = static_cast<std::uint8_t>(n);
  return id;
}

// A flow of 20 short-header packets (the payload window) whose IDs are not registered:
// the lookup tries every registered length on every packet.
void BM_LookupQuicCidMiss(benchmark::State& state) {
  core::QuicCidIndex cids;
  const std::size_t lens[] = {4, 8, 16, 20};
  for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(state.range(0)); ++n) {
    const auto id = Id(n, lens[n % 4]);
    cids.RegisterQuicCid(core::QuicCidKey(id), static_cast<int>(id.size()), {"x.example", "h3", 0, false});
  }
  commons::PacketList pkts;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> payload(1200, 0x5a);
    payload[0] = 0x43;
    commons::PacketInfo p;
    p.Transport_payload = commons::Payload::Copy(payload);
    pkts.push_back(std::move(p));
  }
  for (auto _ : state) benchmark::DoNotOptimize(cids.LookupQuicCidCarry(pkts));
}
BENCHMARK(BM_LookupQuicCidMiss)->Arg(1000)->Arg(100000);

commons::Flow TcpFlow(std::uint16_t port, const char* sni) {
  commons::Flow f;
  f.FiveTuple.ClientIP = commons::IPAddress::FromBytes(std::vector<std::uint8_t>{192, 0, 2, 1});
  f.FiveTuple.ServerIP = commons::IPAddress::FromBytes(std::vector<std::uint8_t>{198, 51, 100, 7});
  f.FiveTuple.ClientPort = port;
  f.FiveTuple.ServerPort = 443;
  f.FiveTuple.Protocol = 6;
  f.SNI = sni;
  f.ALPN = "h2";
  f.SniSuccessDetail = commons::SniSuccess::kTcpCh;
  return f;
}

void BM_ResolveNamedTcp(benchmark::State& state) {
  core::RunContext ctx;
  std::uint16_t port = 0;
  for (auto _ : state) {
    commons::Flow f = TcpFlow(port++, "www.example.com");
    core::resolveFlowSNI(ctx, f, ctx.madeAtOnce.Settle());
    benchmark::DoNotOptimize(f.Reason);
  }
}
BENCHMARK(BM_ResolveNamedTcp);

void BM_ResolveCarriedTcp(benchmark::State& state) {
  core::RunContext ctx;
  for (std::uint32_t p = 0; p < 65536; ++p) {
    ctx.sniCarryMap[TcpFlow(static_cast<std::uint16_t>(p), "").FiveTuple] = {"www.example.com", "h2", 1000, true};
  }
  std::uint16_t port = 0;
  for (auto _ : state) {
    commons::Flow f = TcpFlow(port++, "nan");
    f.HasClientSeq = true;
    f.FirstClientSeq = 2000;
    core::resolveFlowSNI(ctx, f, ctx.madeAtOnce.Settle());
    benchmark::DoNotOptimize(f.SNI);
  }
}
BENCHMARK(BM_ResolveCarriedTcp);

}  // namespace

BENCHMARK_MAIN();
