// Prints the JA3 and JA4 of every ClientHello that lies whole in one packet of a capture, read
// with the program's own capture reader and extractors: one line per such packet,
//   <packet number, from 1>\t<tcp|udp>\t<JA3>\t<JA4>
// A TCP payload is searched as the TCP extractor searches one side of a flow; a UDP payload
// as a QUIC client Initial of any version the program can read. Made to be compared with
// tshark's tls.handshake.ja3 by frame number. Exit status 1 when the capture cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/ip_protocol.h"
#include "commons/five_tuple.h"
#include "commons/quic_sni_extractor.h"
#include "commons/tls_parser.h"
#include "core/capture_input.h"

namespace {

// The fingerprints of the ClientHello inside one transport payload, if any.
std::optional<commons::TlsFingerprints> FromPayload(std::uint8_t protocol, std::span<const std::uint8_t> payload) {
  commons::PacketInfo info;
  info.Transport_payload = commons::Payload::View(payload);
  const commons::PacketInfo* refs[] = {&info};
  const commons::PacketView one(refs);
  const commons::TLS_CH_Parsed r =
      protocol == capture::kProtoTCP
          ? commons::TLS_sni_extractor(one, commons::WithFingerprints::kYes)
          : commons::QUIC_SNI_extractor(one, commons::QuicVersions::kAll, commons::WithFingerprints::kYes);
  return r.Valid ? r.Fingerprints : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CAPTURE\n", argv[0]);
    return 2;
  }
  const int fd = std::strcmp(argv[1], "-") == 0 ? 0 : ::open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open\n", argv[1]);
    return 1;
  }
  std::string error;
  auto source = core::openPacketSource(fd, error);
  if (!source) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  capture::PacketBatch batch;
  std::uint64_t number = 0;
  while (source->PopBatch(batch)) {
    for (capture::Packet& p : batch.packets) {
      ++number;
      const auto [tuple, ok] = commons::GetFiveTupleFromPacket(p);
      if (!ok) continue;
      const capture::Layers& layers = p.GetLayers();
      const bool tcp = tuple.Protocol == capture::kProtoTCP;
      const std::span<const std::uint8_t> payload = tcp ? layers.tcp.payload : layers.udp.payload;
      if (payload.empty()) continue;
      const auto f = FromPayload(tuple.Protocol, payload);
      if (!f) continue;
      std::printf("%llu\t%s\t%.*s\t%.*s\n", static_cast<unsigned long long>(number), tcp ? "tcp" : "udp",
                  static_cast<int>(f->JA3().size()), f->JA3().data(), static_cast<int>(f->JA4().size()),
                  f->JA4().data());
    }
    source->Recycle(std::move(batch));
  }
  if (fd > 0) ::close(fd);
  return 0;
}
