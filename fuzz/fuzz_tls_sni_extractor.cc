// Any bytes as the packet records of one TCP flow side. Input layout: a 4-byte base
// sequence number, then segments of [2-byte offset from the base][2-byte length][payload]
// (the length is cut to what remains). At most 24 segments, a little more than a flow
// side ever hands over.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "commons/tls_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t base =
      (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) | data[3];
  std::vector<commons::PacketInfo> recs;
  recs.reserve(24);
  std::size_t p = 4;
  while (p + 4 <= size && recs.size() < 24) {
    const std::uint32_t off = (std::uint32_t{data[p]} << 8) | data[p + 1];
    std::size_t len = (std::size_t{data[p + 2]} << 8) | data[p + 3];
    p += 4;
    len = std::min(len, size - p);
    commons::PacketInfo rec;
    rec.TCP_SEQ = base + off;
    if (len != 0) rec.Transport_payload = commons::Payload::Copy({data + p, len});
    recs.push_back(std::move(rec));
    p += len;
  }
  commons::PacketRefs refs;
  for (const auto& r : recs) refs.push_back(&r);
  const commons::TLS_CH_Parsed fwd = commons::TLS_sni_extractor(refs);
  if (fwd.Valid != (fwd.FailureDetail == commons::ChFailure::kNone) && !refs.empty()) std::abort();
  // The bytes do not depend on the order the records come in, so neither does the result.
  std::reverse(refs.begin(), refs.end());
  const commons::TLS_CH_Parsed rev = commons::TLS_sni_extractor(refs);
  if (rev.Valid != fwd.Valid || rev.SNIs != fwd.SNIs || rev.ALPN != fwd.ALPN || rev.FailureDetail != fwd.FailureDetail)
    std::abort();
  return 0;
}
