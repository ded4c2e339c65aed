// Any bytes as the packets of one QUIC flow side. Input layout: records of
// [1 flag byte][2-byte length][bytes] (the length is cut to what remains), at most 24.
// With flag bit 0 set the bytes are a plaintext that this target seals into a version 1
// client Initial (DCID from flag bits 1-2, packet number from the record index), so that
// the frame walk, the stitcher and the ClientHello parser see fuzzed data behind a valid
// AEAD tag; otherwise the bytes are the UDP payload as they are.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "commons/quic_crypto.h"
#include "commons/quic_sni_extractor.h"
#include "support/quic_seal.h"

namespace {

std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> plain, std::uint8_t dcidSeed, std::uint32_t pn) {
  const std::vector<std::uint8_t> dcid(8, dcidSeed);
  std::vector<std::uint8_t> pkt = {0xC3, 0, 0, 0, 1, 8};
  pkt.insert(pkt.end(), dcid.begin(), dcid.end());
  pkt.push_back(0);  // SCID length
  pkt.push_back(0);  // token length
  std::vector<std::uint8_t> body(plain.begin(), plain.end());
  if (body.size() < 16) body.resize(16, 0);  // room for the header-protection sample
  const std::size_t length = 4 + body.size() + 16;
  pkt.push_back(static_cast<std::uint8_t>(0x40 | ((length >> 8) & 0x3F)));
  pkt.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pnOffset = pkt.size();
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));

  return testsupport::SealClientInitial(std::move(pkt), pnOffset, 4, pn, body, dcid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<commons::PacketInfo> recs;
  recs.reserve(24);
  std::size_t i = 0;
  while (i + 3 <= size && recs.size() < 24) {
    const std::uint8_t flag = data[i];
    const std::size_t len = std::min<std::size_t>((std::size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    const std::span<const std::uint8_t> bytes(data + i + 3, len);
    i += 3 + len;
    commons::PacketInfo p;
    if (flag & 1) {
      p.Transport_payload = commons::Payload::Copy(
          Seal(bytes, static_cast<std::uint8_t>((flag >> 1) & 3), static_cast<std::uint32_t>(recs.size())));
    } else {
      p.Transport_payload = commons::Payload::Copy(bytes);
    }
    recs.push_back(std::move(p));
  }
  std::vector<const commons::PacketInfo*> refs;
  for (const auto& r : recs) refs.push_back(&r);

  for (commons::QuicVersions versions : {commons::QuicVersions::kVersion1, commons::QuicVersions::kAll}) {
    const commons::TLS_CH_Parsed r = commons::QUIC_SNI_extractor(refs, versions);
    if (r.Valid != (r.FailureDetail == commons::ChFailure::kNone)) std::abort();
    if (!r.Valid) {
      static const commons::ChFailure kDetails[] = {commons::ChFailure::kShortHeaderNoCtx, commons::ChFailure::kQuicV2,
                                                    commons::ChFailure::kQuicGap, commons::ChFailure::kTruncated};
      if (std::find(std::begin(kDetails), std::end(kDetails), r.FailureDetail) == std::end(kDetails)) std::abort();
      if (!r.SNIs.empty() || !r.ALPN.empty()) std::abort();
    }
    const commons::SniSuccess cls = commons::ClassifyQuicSuccessDetail(refs, versions);
    if (cls != commons::SniSuccess::kQuicRetry && cls != commons::SniSuccess::kQuicInitialMulti &&
        cls != commons::SniSuccess::kQuicInitialCh)
      std::abort();
  }
  return 0;
}
