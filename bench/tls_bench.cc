// TCP SNI extraction on the shape it meets most: a ClientHello of a real client in two
// segments (the second first, as after a reordering), plus the reassembly and the parser
// on their own, and the fingerprints of the ClientHello.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commons/tcp_reassembly.h"
#include "commons/tls_fingerprints.h"
#include "commons/tls_parser.h"
#include "support/hex.h"

namespace {

std::vector<std::uint8_t> LoadHex(const std::string& name) { return testsupport::FixtureHex("tls/" + name); }

struct TwoSegments {
  std::vector<commons::PacketInfo> recs;
  commons::PacketRefs refs;
  explicit TwoSegments(const std::vector<std::uint8_t>& rec, bool reversed) {
    const std::size_t cut = rec.size() / 2;
    recs.resize(3);
    recs[0].TCP_SEQ = 1000;  // bare SYN/ACK-like record without payload
    recs[1].TCP_SEQ = 1001;
    recs[1].Transport_payload = commons::Payload::Copy({rec.data(), cut});
    recs[2].TCP_SEQ = 1001 + static_cast<std::uint32_t>(cut);
    recs[2].Transport_payload = commons::Payload::Copy({rec.data() + cut, rec.size() - cut});
    if (reversed) std::swap(recs[1], recs[2]);
    for (const auto& r : recs) refs.push_back(&r);
  }
};

void BM_TlsSniExtractorTwoPackets(benchmark::State& state, const char* file, bool reversed) {
  const TwoSegments segs(LoadHex(file), reversed);
  if (!commons::TLS_sni_extractor(segs.refs).Valid) state.SkipWithError("fixture not parsed");
  for (auto _ : state) {
    commons::TLS_CH_Parsed r = commons::TLS_sni_extractor(segs.refs);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_TlsSniExtractorTwoPackets, curl, "curl_clienthello.hex", false);
BENCHMARK_CAPTURE(BM_TlsSniExtractorTwoPackets, curl_reordered, "curl_clienthello.hex", true);
BENCHMARK_CAPTURE(BM_TlsSniExtractorTwoPackets, openssl, "openssl_clienthello.hex", false);
BENCHMARK_CAPTURE(BM_TlsSniExtractorTwoPackets, gnutls, "gnutls_clienthello.hex", false);

void BM_ReassembleTwoPackets(benchmark::State& state) {
  const TwoSegments segs(LoadHex("curl_clienthello.hex"), true);
  for (auto _ : state) {
    commons::TcpStream s = commons::reassemble_tcp(segs.refs);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReassembleTwoPackets);

void BM_TlsChParser(benchmark::State& state) {
  const std::vector<std::uint8_t> rec = LoadHex("curl_clienthello.hex");
  const std::span<const std::uint8_t> msg = std::span<const std::uint8_t>(rec).subspan(5);
  for (auto _ : state) {
    commons::TLS_CH_Parsed r = commons::tls_ch_parser(msg);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsChParser);

// JA3 and JA4 of the same ClientHello: the work a run asked for fingerprints adds per flow.
void BM_TlsFingerprints(benchmark::State& state) {
  const std::vector<std::uint8_t> rec = LoadHex("curl_clienthello.hex");
  const std::span<const std::uint8_t> msg = std::span<const std::uint8_t>(rec).subspan(5);
  for (auto _ : state) {
    auto f = commons::ComputeTlsFingerprints(msg, commons::TlsTransport::kTcp);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsFingerprints);

// Twenty full-size segments of non-TLS bytes: the byte-by-byte record scan's worst
// ordinary case (every 0x16 must be looked at).
void BM_TlsSniExtractorNotTls20Packets(benchmark::State& state) {
  std::vector<commons::PacketInfo> recs(20);
  commons::PacketRefs refs;
  std::vector<std::uint8_t> payload(1448);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 0x16 * (i % 5 == 0));
  for (std::uint32_t i = 0; i < 20; ++i) {
    recs[i].TCP_SEQ = 5 + i * 1448;
    recs[i].Transport_payload = commons::Payload::Copy(payload);
    refs.push_back(&recs[i]);
  }
  for (auto _ : state) {
    commons::TLS_CH_Parsed r = commons::TLS_sni_extractor(refs);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 20 * 1448);
}
BENCHMARK(BM_TlsSniExtractorNotTls20Packets);

}  // namespace

BENCHMARK_MAIN();
