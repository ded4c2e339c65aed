// QUIC client Initial parsing: the whole path for one 1200-byte packet (key derivation,
// header protection, AEAD open, frame walk), its parts, and the SNI extractor on it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commons/quic_crypto.h"
#include "commons/quic_fixture.h"
#include "commons/quic_parser.h"
#include "commons/quic_sni_extractor.h"
#include "support/hex.h"

namespace {

// The client Initial of RFC 9001 Appendix A.2 (DCID 8394c8f03e515708, "example.com").
const char* const kRfc9001ClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8ba"
    "b936b47d92ec356c0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a12"
    "82a643a8d2262cad67500cadb8e7378c8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6"
    "005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c2084dce25ff9b06cde5"
    "35d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e3"
    "0c5c4287e53805db059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f89937f5a67258bf63"
    "ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556be52afe3f565636ad1b17d508b73d874"
    "3eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7fe942b330407abf8"
    "2a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc29"
    "62e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f0"
    "5796b07ba2ee47d80506f8d2c25e50fd14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c"
    "1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009ddc324044e847a4f4a"
    "0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de3"
    "54270123cb11450efc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e72404790a2181014f3b94a"
    "4e97d117b438130368cc39dbb2d198065ae3986547926cd2162f40a29f0c3c8745c0f50fba3852e5"
    "66d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499dbd49adabc8676eef"
    "023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbb"
    "e2e30ecadd220723c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd8"
    "04a6b6279ab3ff3afb64491c85194aab760d58a606654f9f4400e8b38591356fbf6425aca26dc852"
    "44259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd46840647e78bfe706ca4cf5"
    "e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";

// The packet is decoded from hex once, on the first call, and shared by every benchmark below.
const std::vector<std::uint8_t>& Packet() {
  static const std::vector<std::uint8_t> p = testsupport::FromHex(kRfc9001ClientInitial);
  return p;
}

void BM_QuicInitialParse(benchmark::State& state) {
  const auto& pkt = Packet();
  // The packet is parsed once outside the timing; on failure the benchmark is skipped and its loop
  // is not entered.
  if (!commons::quic_long_header_parser(pkt).valid) state.SkipWithError("packet does not parse");
  for (auto _ : state) {
    commons::QUIC_LH_PARSED r = commons::quic_long_header_parser(pkt);
    // The frames' data pointer stands in for the result so the parse is not optimized away.
    benchmark::DoNotOptimize(r.frames.data());
  }
  // Bytes processed counts the whole packet once per iteration.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pkt.size()));
}
BENCHMARK(BM_QuicInitialParse);

void BM_QuicInitialKeys(benchmark::State& state) {
  const auto& pkt = Packet();
  for (auto _ : state) {
    // Bytes 6..13 are the Destination Connection ID: byte 0 is the first byte, 1..4 the version
    // and 5 the ID length (8). The initial secrets and keys are derived from that ID with the
    // salt.
    commons::QuicInitialKeys k = commons::getSecretsAndKeys(std::span(pkt).subspan(6, 8), commons::QuicSalt);
    benchmark::DoNotOptimize(k.clientKey.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuicInitialKeys);

void BM_QuicHeaderProtection(benchmark::State& state) {
  const auto& pkt = Packet();
  // The keys are derived before the loop, so only header protection removal is timed.
  const commons::QuicInitialKeys k = commons::getSecretsAndKeys(std::span(pkt).subspan(6, 8), commons::QuicSalt);
  for (auto _ : state) {
    // Offset 18 is where the packet number begins. The 8-byte DCID ends at 14, followed by the
    // zero SCID length at 14, the zero token length at 15 and the two-byte Length varint at
    // 16..17.
    commons::HeaderProtectionResult r = commons::removeHeaderProtection(pkt, 18, k.hpKey);
    benchmark::DoNotOptimize(r.packetNumber);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuicHeaderProtection);

void BM_QuicAeadOpen(benchmark::State& state) {
  const auto& pkt = Packet();
  const commons::QuicInitialKeys k = commons::getSecretsAndKeys(std::span(pkt).subspan(6, 8), commons::QuicSalt);
  // Header protection is removed once, outside the loop, to supply the packet number and
  // unprotected header that decryption needs.
  const commons::HeaderProtectionResult hp = commons::removeHeaderProtection(pkt, 18, k.hpKey);
  for (auto _ : state) {
    // The ciphertext starts at 22, after the 18 header bytes and the four-byte packet number this
    // packet carries. Those 22 unprotected header bytes serve as the associated data.
    auto r = commons::decryptQUICPayload(std::span(pkt).subspan(22), hp.packetNumber, k.clientKey, k.clientIV,
                                         std::span(hp.unprotected).first(22));
    benchmark::DoNotOptimize(r.first.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuicAeadOpen);

// What the per-flow SNI step does for a one-Initial QUIC flow: extraction. Argument 0 reads
// version 1 alone, 1 every version (--all-quic-versions), which must cost a version 1 flow
// nothing more.
void BM_QuicSniExtractor(benchmark::State& state) {
  // Argument 0 selects version 1 only; any other value selects every version.
  const auto versions = state.range(0) == 0 ? commons::QuicVersions::kVersion1 : commons::QuicVersions::kAll;
  commons::PacketInfo p;
  // The packet is copied into the payload of a single packet record, and refs presents it as a
  // one-packet flow.
  p.Transport_payload = commons::Payload::Copy(Packet());
  const commons::PacketInfo* refs[] = {&p};
  for (auto _ : state) {
    commons::TLS_CH_Parsed r = commons::QUIC_SNI_extractor(refs, versions);
    benchmark::DoNotOptimize(r.SNIs.data());
  }
  state.SetItemsProcessed(state.iterations());
}
// The two runs differ only in the accepted versions, so the gap between them is the cost of
// reading every version.
BENCHMARK(BM_QuicSniExtractor)->Arg(0)->Arg(1);

// The same for the version 2 client Initial of RFC 9369, read with every version.
void BM_QuicSniExtractorVersion2(benchmark::State& state) {
  commons::PacketInfo p;
  // The setup is the same, but uses the version 2 Initial from the shared fixture.
  p.Transport_payload = commons::Payload::Copy(quictest::Rfc9369ClientInitial());
  const commons::PacketInfo* refs[] = {&p};
  // This is checked once before timing, so a fixture that yields no name skips the benchmark
  // instead of timing a failed parse.
  if (!commons::QUIC_SNI_extractor(refs, commons::QuicVersions::kAll).Valid) state.SkipWithError("no name");
  for (auto _ : state) {
    commons::TLS_CH_Parsed r = commons::QUIC_SNI_extractor(refs, commons::QuicVersions::kAll);
    benchmark::DoNotOptimize(r.SNIs.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuicSniExtractorVersion2);

}  // namespace

BENCHMARK_MAIN();
