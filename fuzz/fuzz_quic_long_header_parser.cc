// Any bytes as one UDP payload: the long-header readers and the Initial parser must stay
// inside them, and a valid parse must hold CRYPTO frames whose data lie in its plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "commons/quic_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (!in.empty() && commons::HasQuicLongHeaderBits(in[0])) {
    (void)commons::QuicLongHeaderType(in, commons::QuicVersions::kAll);
  }
  auto [dcid, dok] = commons::QuicLongHeaderDCID(in);
  if (dok && (dcid.size() > size || (!dcid.empty() && (dcid.data() < data || dcid.data() + dcid.size() > data + size))))
    std::abort();
  auto [scid, sok] = commons::QuicLongHeaderSCID(in);
  if (sok && !dok) std::abort();  // an SCID is only read past a readable DCID
  if (sok && !scid.empty() && (scid.data() < data || scid.data() + scid.size() > data + size)) std::abort();

  for (commons::QuicVersions versions : {commons::QuicVersions::kVersion1, commons::QuicVersions::kAll}) {
    const commons::QUIC_LH_PARSED r = commons::quic_long_header_parser(in, versions);
    if (r.valid != !r.frames.empty()) std::abort();
    const std::uint8_t* lo = r.plaintext.data();
    const std::uint8_t* hi = lo + r.plaintext.size();
    for (const auto& f : r.frames) {
      if (f.offset < 0) std::abort();
      if (!f.payload.empty() && (f.payload.data() < lo || f.payload.data() + f.payload.size() > hi)) std::abort();
    }
  }
  // The frame walk on the raw bytes too: most inputs never decrypt.
  auto [frames, ok] = commons::parse_quic_plain_text(in);
  if (ok && frames.empty()) std::abort();
  // Varints read one after another must stay inside the bytes and never move back.
  capture::ByteCursor c(in);
  std::uint64_t v = 0;
  for (int i = 0; i < 16; ++i) {
    const std::size_t before = c.offset();
    if (!commons::ReadQuicVarInt(c, &v)) {
      if (c.offset() != before || v != 0) std::abort();
      break;
    }
    if (c.offset() <= before || c.offset() > size || v >= (std::uint64_t{1} << 62)) std::abort();
  }
  return 0;
}
