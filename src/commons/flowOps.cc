#include "commons/flowOps.h"

#include <utility>

#include "commons/quicSniExtractor.h"
#include "commons/tlsParser.h"

namespace commons {

namespace {

// The selection of get_transport_packets_of_direction in a buffer reused by every flow of
// the thread: clean-up examines many flows one after the other, each with at most a few
// dozen records to pick.
PacketView PacketsOfDirection(const Flow& flow, std::uint8_t direction, std::int64_t packet_limit, PacketRefs& buf) {
  buf.clear();
  if (packet_limit <= 0) return {};
  const std::size_t limit = static_cast<std::size_t>(packet_limit);
  for (const PacketInfo& p : flow.Packets) {
    if (buf.size() >= limit) break;
    if (p.Direction == direction) buf.push_back(&p);
  }
  return PacketView(buf);
}

thread_local PacketRefs t_forward, t_reverse;

}  // namespace

PacketRefs get_transport_packets_of_direction(const Flow& flow, std::uint8_t direction, std::int64_t packet_limit) {
  PacketRefs out;
  PacketsOfDirection(flow, direction, packet_limit, out);
  return out;
}

namespace {

// Runs `extract` on direction 0 and, when that finds no valid ClientHello, on direction 1
// (a capture may have started after the client's first packet, so the key can be oriented
// server to client). Direction 0's failure detail is the one kept: it describes the side
// that normally sends the ClientHello.
template <typename Extract, typename SuccessDetail>
void SetFromClientHello(Flow& flow, Extract extract, SuccessDetail successDetail) {
  TLS_CH_Parsed result = extract(PacketsOfDirection(flow, 0, SNI_MAX_PACKETS, t_forward));
  const Outcome detail = result.FailureDetail;
  if (!result.Valid) {
    TLS_CH_Parsed second = extract(PacketsOfDirection(flow, 1, SNI_MAX_PACKETS, t_reverse));
    if (second.Valid) result = std::move(second);
  }
  if (result.Valid && !result.SNIs.empty()) {
    flow.SNI = result.SNIs.front();
    flow.SniSuccessDetail = successDetail();
  } else {
    flow.SNI = kNoName;
    if (detail != kOutcomeNone) flow.ChParseFailureDetail = detail;
  }
  // Name and protocol are independent: a ClientHello without server_name may still offer ALPN.
  flow.ALPN = result.Valid && !result.ALPN.empty() ? result.ALPN.front() : kNoName;
}

}  // namespace

void Flow::Get_Set_SNI() {
  if (FiveTuple.Protocol == static_cast<std::uint8_t>(TCP_PROTO)) {
    SetFromClientHello(*this, TLS_sni_extractor, [] { return kSuccessTcpCh; });
    return;
  }
  if (FiveTuple.Protocol == static_cast<std::uint8_t>(UDP_PROTO)) {
    // The classification looks at every packet of the current list, both directions: a
    // Retry or a repeated Initial may come after the 20 packets the extractor sees.
    SetFromClientHello(*this, QUIC_SNI_extractor, [this] {
      thread_local PacketRefs all;
      all.clear();
      for (const PacketInfo& p : Packets) all.push_back(&p);
      const Outcome detail = ClassifyQuicSuccessDetail(PacketView(all));
      // A very long flow leaves no large buffer behind.
      if (all.capacity() > 4096) PacketRefs().swap(all);
      return detail;
    });
    return;
  }
  // Flows exist only for TCP and UDP; anything else has no ClientHello to look for.
  SNI = kNoName;
  ALPN = kNoName;
}

}  // namespace commons
