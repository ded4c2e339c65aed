// DNS hook: notes queries, matches responses and records their address answers.
#pragma once

#include <cstdint>
#include <span>

#include "capture/instant.h"
#include "capture/ip_protocol.h"
#include "capture/packet.h"
#include "commons/five_tuple.h"
#include "core/context.h"

namespace commons {
struct SessionDiagnostics;
}

namespace core {

// The DNS port: a UDP packet to or from it goes to the DNS hook.
inline constexpr std::uint16_t DNSPort = 53;

// What the hook works with: the writer of the DNS observations, the query tracker (without
// one no response is matched), the links that name flows (null unless flows are named from
// answers) and the counters it fills.
struct DnsSink {
  DnsObsWriter* writer = nullptr;
  commons::DNSObsCollector* collector = nullptr;
  commons::DnsNameLinks* names = nullptr;
  commons::SessionDiagnostics* diag = nullptr;
};

// The packets the hook sees: UDP to or from the DNS port, in either orientation.
inline bool GoesToDnsHook(const commons::FiveTuple& ft) {
  return ft.Protocol == capture::kProtoUDP && (ft.ServerPort == core::DNSPort || ft.ClientPort == core::DNSPort);
}

// The hook's work on one DNS message, in two steps so that they can run on two threads, each
// in packet order: `payload` is the UDP payload of a packet captured at `ts`, `ft` the packet's
// five-tuple in its sender's orientation.
//
// First the header: a query is noted with the tracker, a response is matched against the
// pending queries (and uses its query up), refusals are counted. True for a response whose
// answers are to be recorded. Reads neither the writer nor the links.
bool MatchDnsMessage(const DnsSink& sink, std::span<const std::uint8_t> payload, const commons::FiveTuple& ft);
// Then, for a response MatchDnsMessage accepted: its address answers are written, counted and
// noted with the links. Reads neither the tracker nor the refusal counters.
void RecordDnsAnswers(const DnsSink& sink, std::span<const std::uint8_t> payload, capture::Instant ts,
                      const commons::FiveTuple& ft);

// The hook on the main thread, with the run context's writer, tracker, links and counters.
// `ft` is the packet's five-tuple in its sender's orientation. Does nothing while the run has
// no DNS writer there (when the DNS stage does this work on its own thread, say).
void handleDnsPacket(RunContext& ctx, capture::Packet& packet, const commons::FiveTuple& ft);

}  // namespace core
