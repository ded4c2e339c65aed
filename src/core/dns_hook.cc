#include "core/dns_hook.h"

#include <utility>

#include "capture/byte_cursor.h"
#include "commons/dns_names.h"
#include "commons/dns_obs.h"
#include "commons/savingMethods.h"
#include "core/dns_obs_writer.h"

namespace core {

namespace {

constexpr std::size_t kDnsHeaderLen = 12;
constexpr std::uint16_t kQrBit = 0x8000;

}  // namespace

void handleDnsPacket(RunContext& ctx, capture::Packet& packet, const commons::FiveTuple& ft) {
  if (ctx.dnsObsWriter == nullptr) return;
  const capture::UDPLayer& udp = packet.GetLayers().udp;
  if (!udp.present) return;
  const auto payload = udp.payload;
  if (payload.size() < kDnsHeaderLen) return;

  capture::ByteCursor header(payload);
  std::uint16_t id = 0, flags = 0;
  if (!header.Read16(&id) || !header.Read16(&flags)) return;
  const bool response = (flags & kQrBit) != 0;
  const std::uint16_t srcPort = ft.ClientPort;
  const std::uint16_t dstPort = ft.ServerPort;

  if (!response) {
    if (dstPort == commons::DNSPort) {
      if (ctx.dnsCollector != nullptr)
        ctx.dnsCollector->NoteQuery(ft.ClientIP, ft.ServerIP, srcPort, commons::DNSPort, id);
    } else {
      ++ctx.sessionDiag.DnsAnswersRejectedQR;
    }
    return;
  }
  if (srcPort != commons::DNSPort) {
    ++ctx.sessionDiag.DnsAnswersRejectedSource;
    return;
  }
  // Without a tracker no query was noted, so no response can be matched.
  if (ctx.dnsCollector == nullptr) return;
  if (!ctx.dnsCollector->CheckResponse(ft.ClientIP, ft.ServerIP, commons::DNSPort, dstPort, id)) return;

  // The query is used up from here on, whatever the parse gives.
  std::string question;
  std::vector<commons::DNSAnswer> answers =
      commons::ParseDNSPayload(payload, packet.Timestamp(), ctx.dnsNames != nullptr ? &question : nullptr);
  for (commons::DNSAnswer& a : answers) {
    // The response goes to the client that asked.
    if (ctx.dnsNames != nullptr) ctx.dnsNames->Note(ft.ServerIP, a.Address, question, a.AnswerTs);
    commons::SaveDnsObs obs{std::move(a.IP), std::move(a.Canonical), a.AnswerTs};
    ctx.dnsObsWriter->Append(obs);  // a lost row still counts: the answer was accepted
    ++ctx.sessionDiag.DnsAnswersAccepted;
  }
}

}  // namespace core
