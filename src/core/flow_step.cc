#include "core/flow_step.h"

#include <memory>
#include <string_view>
#include <utility>

#include "capture/ip_protocol.h"
#include "commons/dns_names.h"
#include "commons/five_tuple.h"
#include "commons/session_diagnostics.h"
#include "commons/sni_step.h"
#include "commons/tcp_seq.h"
#include "commons/tls_parser.h"
#include "commons/ts_sanity.h"
#include "core/context.h"
#include "core/dns_hook.h"
#include "core/flow_columns_table.h"
#include "core/sni_resolution.h"

namespace core {

namespace {

using commons::FiveTuple;
using commons::Flow;
using commons::Instant;

// What the flow rules need to know of one packet, worked out once.
struct PacketFacts {
  Instant ts;
  std::uint8_t direction;  // 0: in the key's orientation
  TcpFlags flags;
  bool is_tcp;
  std::uint32_t seq;  // 0 for UDP
  bool ch_start;      // a direction-0 TCP payload that begins a TLS ClientHello
};

// A split rule: when it fires on the key's newest open TCP flow, that flow closes and the
// packet opens a continuation with the rule's split reason. Rules are tried in this order;
// the first that fires decides. A new rule is one more row here, with its counter.
struct SplitRule {
  commons::SplitCause reason;
  bool prior_closed;  // the old connection is over: its name is not carried to the new flow
  std::uint64_t commons::SessionDiagnostics::*counter;
  bool (*fires)(const Flow& newest, const PacketFacts& p);
};

constexpr SplitRule kSplitRules[] = {
    // A bare SYN on a five-tuple whose flow has some packets already starts a new connection.
    {commons::SplitCause::kSynReuse, true, &commons::SessionDiagnostics::SplitOnSynReuse,
     [](const Flow& newest, const PacketFacts& p) {
       return p.flags.SYN && !p.flags.ACK && newest.Packets.size() >= 3;
     }},
    // A second ClientHello further on in the client's sequence space starts a new session.
    {commons::SplitCause::kSecondCh, false, &commons::SessionDiagnostics::SplitOnNewClientHello,
     [](const Flow& newest, const PacketFacts& p) {
       return p.ch_start && newest.SawClientHello && commons::SeqAfter(p.seq, newest.FirstChSeq);
     }},
};

// The rule that fires for the packet on the key's flows, or null. Only TCP flows split, and
// only while the key's newest flow is open.
const SplitRule* FiringSplitRule(const FlowTable::FlowList& flows, const PacketFacts& p) {
  if (!p.is_tcp || flows.empty() || flows.back()->Closed) return nullptr;
  for (const SplitRule& rule : kSplitRules)
    if (rule.fires(*flows.back(), p)) return &rule;
  return nullptr;
}

// A name worth carrying: the sentinels and the empty text are not names.
bool IsCarryableName(std::string_view sni) {
  return !sni.empty() && sni != commons::kNoName && sni != commons::kSniUnexamined;
}

// The record's fields other than the payload.
void FillPacketInfo(commons::PacketInfo& pi, capture::Packet& packet, std::uint8_t direction) {
  pi.PacketLength = packet.CaptureLength();
  pi.Timestamp = packet.Timestamp();
  pi.Direction = direction;
  pi.TCP_SEQ = get_tcp_seq_num(packet);
}

// Appends the packet's record to `list`; a kept payload is copied into the list's storage.
void AppendPacketRecord(commons::PacketList& list, capture::Packet& packet, std::uint8_t direction, bool keep_payload,
                        commons::PayloadCopies* copies) {
  commons::PacketInfo& pi = list.emplace_back();
  FillPacketInfo(pi, packet, direction);
  if (keep_payload) pi.Transport_payload = list.KeepPayload(get_packet_transport_payload(packet), copies);
}

// The bookkeeping of one packet in the flow it joins or opens: its record (with its payload
// while the current list is short), the span, the TCP flags, the client's sequence numbers, and
// the flow's totals when the run keeps them.
void NotePacket(const RunContext& ctx, Flow& f, capture::Packet& packet, const PacketFacts& p) {
  const bool keep_payload = static_cast<std::int64_t>(f.Packets.size()) < commons::SNI_MAX_PACKETS;
  AppendPacketRecord(f.Packets, packet, p.direction, keep_payload, ctx.pendingCopies);
  if (ctx.flowColumns != nullptr && ctx.flowColumns->KeepsStats()) {
    ctx.flowColumns->Stats(f.ColumnsSlot).Add(p.direction, packet.GetLayers());
  }
  if (p.ts < f.StartTime) f.StartTime = p.ts;
  if (p.ts > f.EndTime) f.EndTime = p.ts;
  f.SawFin = f.SawFin || p.flags.FIN;
  f.SawRst = f.SawRst || p.flags.RST;
  if (p.ch_start) {
    if (!f.SawClientHello) f.FirstChSeq = p.seq;
    f.SawClientHello = true;
  }
  if (p.is_tcp && p.direction == 0) {
    if (!f.HasClientSeq) {
      f.FirstClientSeq = p.seq;
      f.HasClientSeq = true;
    }
    f.LastClientSeq = p.seq;
  }
}

// A split closes the key's newest flow: the flow is examined over the packets it already
// holds, and a name it yields is left under the key for the flows that follow.
void CloseForSplit(RunContext& ctx, Flow& f) {
  if (f.SNI == commons::kSniUnexamined) {
    f.Get_Set_SNI(ctx.quicVersions, ctx.payloadFence->Settle(), FingerprintsOut(ctx.flowColumns, f));
  }
  if (IsCarryableName(f.SNI)) StoreCarry(ctx.sniCarryMap, f);
  f.Closed = true;
}

// The first open flow of the key (oldest first) whose span, widened by TIME_BUFFER on both
// sides, holds `ts` strictly inside; null when none does.
Flow* JoinableFlow(FlowTable::FlowList& flows, Instant ts) {
  for (auto& fp : flows) {
    Flow& f = *fp;
    if (!f.Closed && ts > capture::Add(f.StartTime, -core::TIME_BUFFER) &&
        ts < capture::Add(f.EndTime, core::TIME_BUFFER))
      return &f;
  }
  return nullptr;
}

}  // namespace

std::span<const std::uint8_t> get_packet_transport_payload(capture::Packet& packet) {
  const capture::Layers& l = packet.GetLayers();
  if (l.tcp.present) return l.tcp.payload;
  if (l.udp.present) return l.udp.payload;
  return {};
}

std::uint32_t get_tcp_seq_num(capture::Packet& packet) {
  const capture::Layers& l = packet.GetLayers();
  return l.tcp.present ? l.tcp.seq : 0;
}

TcpFlags getTcpFlags(capture::Packet& packet) {
  const capture::Layers& l = packet.GetLayers();
  if (!l.tcp.present) return {};
  return TcpFlags{l.tcp.syn, l.tcp.ack, l.tcp.fin, l.tcp.rst};
}

PacketKey KeyOfPacket(capture::Packet& packet) {
  PacketKey k;
  auto [ft, ok] = commons::GetFiveTupleFromPacket(packet);
  if (!ok) return k;
  k.five_tuple = ft;
  k.hash = FlowTable::KeyHash(ft);
  k.ok = true;
  return k;
}

bool ProcessPacket(RunContext& ctx, capture::Packet& packet, const PacketKey& key, FlowTable& mp,
                   std::int64_t& flow_id) {
  if (!key.ok) {
    ++ctx.sessionDiag.SkippedNonIP;
    if (!capture::DecodesLinkType(packet.LinkType(), packet.Data())) ++ctx.undecodedLinkTypes[packet.LinkType()];
    return false;
  }
  const FiveTuple& ft = key.five_tuple;
  // The hook sees DNS packets before their timestamp is judged, in the sender's orientation.
  if (GoesToDnsHook(ft)) handleDnsPacket(ctx, packet, ft);

  FlowTable::PairSlot slot = mp.FindPair(ft, key.hash);
  if (slot.list == nullptr) {
    AddPacketToFlows(ctx, packet, mp, nullptr, 0, ft, key.hash, flow_id);
  } else {
    AddPacketToFlows(ctx, packet, mp, slot.list, slot.direction, *slot.key, key.hash, flow_id);
  }
  return true;
}

void AddPacketToFlows(RunContext& ctx, capture::Packet& packet, FlowTable& mp, FlowList* flows, std::uint8_t direction,
                      const FiveTuple& key, std::uint64_t h, std::int64_t& flow_id) {
  const Instant ts = packet.Timestamp();

  if (commons::IsImplausibleTs(ts, ctx.epochFloor, ctx.futureCeiling)) {
    ++ctx.sessionDiag.SkippedImplausibleTs;
    if (ts > ctx.epochFloor) ++ctx.leftOutAfterCeiling;
    if (flows == nullptr) {
      // The packet opens no flow, yet its key enters the table in the packet's orientation:
      // the later packets of the five-tuple take their direction from it.
      mp.FindPairOrInsert(key, h);
    } else if (!flows->empty()) {
      ++flows->back()->ImplausibleTsSkipped;
    }
    return;
  }
  ctx.sessionDiag.NotePlausiblePacket(ts);
  FlowTable::CleanUpDue& due = mp.cleanup_due();
  if (ts < due.earliest_start) due.earliest_start = ts;

  PacketFacts p;
  p.ts = ts;
  p.direction = direction;
  p.flags = getTcpFlags(packet);
  p.is_tcp = key.Protocol == capture::kProtoTCP;
  p.seq = p.is_tcp ? get_tcp_seq_num(packet) : 0;
  // Only the client side of the key can begin a ClientHello.
  p.ch_start = p.is_tcp && direction == 0 && commons::IsTLSClientHelloStart(get_packet_transport_payload(packet));

  const SplitRule* split = flows != nullptr ? FiringSplitRule(*flows, p) : nullptr;
  if (split != nullptr) {
    ++(ctx.sessionDiag.*split->counter);
    CloseForSplit(ctx, *flows->back());
    due.needed = true;
  } else if (Flow* f = flows != nullptr ? JoinableFlow(*flows, ts) : nullptr) {
    NotePacket(ctx, *f, packet, p);
    if (HoldsFullBatch(ctx, *f)) due.needed = due.full_list = true;
    return;
  }

  auto fp = std::make_unique<Flow>();
  Flow& f = *fp;
  f.FlowID = flow_id++;
  f.FiveTuple = key;
  f.StartTime = ts;
  f.EndTime = ts;
  f.PriorClosed = split != nullptr && split->prior_closed;
  f.Continuation = split != nullptr;
  f.SplitReason = split != nullptr ? split->reason : commons::SplitCause::kFirst;
  if (ctx.flowColumns != nullptr) f.ColumnsSlot = ctx.flowColumns->Take();
  NotePacket(ctx, f, packet, p);  // the first packet of a flow always keeps its payload
  // Linked now: an answer that arrives after the flow's first packet never names it.
  if (ctx.dnsNames != nullptr) f.DnsNames = ctx.dnsNames->Link(key.ClientIP, key.ServerIP, ts);
  if (flows != nullptr) {
    flows->push_back(std::move(fp));
  } else {
    mp.InsertWithFlow(h, std::move(fp));
  }
}

}  // namespace core
