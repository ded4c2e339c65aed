/*
 * Handles each DNS message in two steps driven by a DnsSink, which handleDnsPacket runs back to
 * back on the main thread. MatchDnsMessage reads only the 12-byte header: it notes queries with
 * the tracker, matches responses against them and counts refusals in the sink's diagnostics. Only
 * a matched response goes on to RecordDnsAnswers, which parses the payload and writes, counts and
 * links each address answer.
 */
#include "core/dns_hook.h"

#include <string>
#include <utility>
#include <vector>

#include "capture/byte_cursor.h"
#include "commons/dns_names.h"
#include "commons/dns_obs.h"
#include "commons/output_rows.h"
#include "commons/session_diagnostics.h"
#include "core/dns_obs_writer.h"

namespace core {

namespace {

constexpr std::size_t kDnsHeaderLen = 12;
// The top bit of the flags word is set in a response and clear in a query.
constexpr std::uint16_t kQrBit = 0x8000;

}  // namespace

bool MatchDnsMessage(const DnsSink& sink, std::span<const std::uint8_t> payload, const commons::FiveTuple& ft) {
  // A payload shorter than the header is dropped without being noted or counted.
  if (payload.size() < kDnsHeaderLen) return false;

  capture::ByteCursor header(payload);
  std::uint16_t id = 0, flags = 0;
  if (!header.Read16(&id) || !header.Read16(&flags)) return false;
  const bool response = (flags & kQrBit) != 0;
  const std::uint16_t srcPort = ft.ClientPort;
  const std::uint16_t dstPort = ft.ServerPort;

  if (!response) {
    // A query is noted under its transaction id only when sent to port 53; a query going elsewhere
    // counts as a QR refusal.
    if (dstPort == core::DNSPort) {
      if (sink.collector != nullptr) sink.collector->NoteQuery(ft.ClientIP, ft.ServerIP, srcPort, core::DNSPort, id);
    } else {
      ++sink.diag->DnsAnswersRejectedQR;
    }
    return false;
  }
  if (srcPort != core::DNSPort) {
    ++sink.diag->DnsAnswersRejectedSource;
    return false;
  }
  // Without a tracker no query was noted, so no response can be matched.
  if (sink.collector == nullptr) return false;
  return sink.collector->CheckResponse(ft.ClientIP, ft.ServerIP, core::DNSPort, dstPort, id);
}

void RecordDnsAnswers(const DnsSink& sink, std::span<const std::uint8_t> payload, capture::Instant ts,
                      const commons::FiveTuple& ft) {
  // The query is used up, whatever the parse gives.
  std::string question;
  // The question text is parsed out only when there are name links to note it with.
  std::vector<commons::DNSAnswer> answers =
      commons::ParseDNSPayload(payload, ts, sink.names != nullptr ? &question : nullptr);
  for (commons::DNSAnswer& a : answers) {
    // The response goes to the client that asked.
    if (sink.names != nullptr) sink.names->Note(ft.ServerIP, a.Address, question, a.AnswerTs);
    commons::SaveDnsObs obs{std::move(a.IP), std::move(a.Canonical), a.AnswerTs};
    sink.writer->Append(obs);  // a lost row still counts: the answer was accepted
    ++sink.diag->DnsAnswersAccepted;
  }
}

void handleDnsPacket(RunContext& ctx, capture::Packet& packet, const commons::FiveTuple& ft) {
  if (ctx.dnsObsWriter == nullptr) return;
  const capture::UDPLayer& udp = packet.GetLayers().udp;
  if (!udp.present) return;
  const DnsSink sink{ctx.dnsObsWriter, ctx.dnsCollector, ctx.dnsNames, &ctx.sessionDiag};
  // The payload is parsed only for a response that matched a pending query.
  if (MatchDnsMessage(sink, udp.payload, ft)) RecordDnsAnswers(sink, udp.payload, packet.Timestamp(), ft);
}

}  // namespace core
