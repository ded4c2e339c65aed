#include "commons/sni_step.h"

#include <array>
#include <span>
#include <utility>

#include "capture/ip_protocol.h"
#include "commons/quic_sni_extractor.h"
#include "commons/tls_parser.h"

namespace commons {

namespace {

// The first records of one direction, at most `room.size()` of them, into `room`, in arrival
// order. Packets without a payload take their place too, so nothing past the first
// `room.size()` of the direction is ever looked at.
PacketView PacketsOfDirection(const Flow& flow, std::uint8_t direction, std::span<const PacketInfo*> room) {
  std::size_t n = 0;
  for (const PacketInfo& p : flow.Packets) {
    if (n == room.size()) break;
    if (p.Direction == direction) room[n++] = &p;
  }
  return PacketView(room.data(), n);
}

// Runs `extract` on direction 0 and, when that finds no valid ClientHello, on direction 1
// (a capture may have started after the client's first packet, so the key can be oriented
// server to client). Direction 0's failure detail is the one kept: it describes the side
// that normally sends the ClientHello.
//
// The records looked at are picked into arrays on the stack: clean-up's helper threads run
// this too, and a thread's first use of a thread-local buffer registers it with the C
// library, which cannot report running out of memory there.
template <typename Extract, typename SuccessDetail>
SniStepResult FromClientHello(const Flow& flow, Extract extract, SuccessDetail successDetail) {
  std::array<const PacketInfo*, SNI_MAX_PACKETS> forward, reverse;
  TLS_CH_Parsed result = extract(PacketsOfDirection(flow, 0, forward));
  const ChFailure detail = result.FailureDetail;
  if (!result.Valid) {
    TLS_CH_Parsed second = extract(PacketsOfDirection(flow, 1, reverse));
    if (second.Valid) result = std::move(second);
  }
  SniStepResult out;
  if (result.Valid && !result.SNIs.empty()) {
    out.Named = true;
    out.SNI = result.SNIs.front();
    out.SuccessDetail = successDetail();
  } else {
    out.SNI = kNoName;
    out.FailureDetail = detail;
  }
  // Name and protocol are independent: a ClientHello without server_name may still offer ALPN.
  out.ALPN = result.Valid && !result.ALPN.empty() ? result.ALPN.front() : kNoName;
  if (result.Valid) out.Fingerprints = result.Fingerprints;
  return out;
}

}  // namespace

SniStepResult ExamineClientHello(const Flow& flow, QuicVersions quic, const CopiesSettled&,
                                 WithFingerprints fingerprints) {
  if (flow.FiveTuple.Protocol == capture::kProtoTCP) {
    return FromClientHello(
        flow, [fingerprints](PacketView packets) { return TLS_sni_extractor(packets, fingerprints); },
        [] { return SniSuccess::kTcpCh; });
  }
  if (flow.FiveTuple.Protocol == capture::kProtoUDP) {
    // The classification looks at every packet of the current list, both directions: a
    // Retry or a repeated Initial may come after the 20 packets the extractor sees.
    return FromClientHello(
        flow, [quic, fingerprints](PacketView packets) { return QUIC_SNI_extractor(packets, quic, fingerprints); },
        [&flow, quic] {
          PacketRefs all;
          all.reserve(flow.Packets.size());
          for (const PacketInfo& p : flow.Packets) all.push_back(&p);
          return ClassifyQuicSuccessDetail(PacketView(all), quic);
        });
  }
  // Flows exist only for TCP and UDP; anything else has no ClientHello to look for.
  SniStepResult none;
  none.SNI = kNoName;
  none.ALPN = kNoName;
  return none;
}

void Flow::Get_Set_SNI(QuicVersions quic, const CopiesSettled& settled, std::optional<TlsFingerprints>* fingerprints) {
  SniStepResult r = ExamineClientHello(*this, quic, settled,
                                       fingerprints != nullptr ? WithFingerprints::kYes : WithFingerprints::kNo);
  if (fingerprints != nullptr) *fingerprints = r.Fingerprints;
  SNI = std::move(r.SNI);
  ALPN = std::move(r.ALPN);
  if (r.Named) {
    SniSuccessDetail = r.SuccessDetail;
  } else if (r.FailureDetail != ChFailure::kNone) {
    ChParseFailureDetail = r.FailureDetail;
  }
}

}  // namespace commons
