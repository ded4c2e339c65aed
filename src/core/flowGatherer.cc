#include "core/flowGatherer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "commons/constants.h"
#include "commons/packetOps.h"
#include "commons/tlsParser.h"
#include "commons/ts_sanity.h"
#include "core/dns_hook.h"
#include "core/examine_ahead.h"
#include "core/sni_resolution.h"

namespace core {

namespace {

using commons::Flow;
using commons::FlowPtr;
using commons::FiveTuple;
using commons::Instant;

// The split rule that fired for a packet, if any.
enum class Split { kNone, kSynReuse, kSecondCh };

// A name worth carrying: the sentinels and the empty text are not names.
bool IsCarryableName(const std::string& sni) {
  return !sni.empty() && sni != commons::kNoName && sni != commons::kSniUnexamined;
}

void NoteFlags(Flow& f, const TcpFlags& fl) {
  f.SawSyn = f.SawSyn || fl.SYN;
  f.SawFin = f.SawFin || fl.FIN;
  f.SawRst = f.SawRst || fl.RST;
}

// The record's fields other than the payload.
void FillPacketInfo(commons::PacketInfo& pi, capture::Packet& packet, std::uint8_t direction) {
  pi.PacketLength = packet.CaptureLength();
  pi.Timestamp = packet.Timestamp();
  pi.Direction = direction;
  pi.TCP_SEQ = get_tcp_seq_num(packet);
}

// Appends the packet's record to `list`; a kept payload is copied into the list's storage.
void AppendPacketRecord(commons::PacketList& list, capture::Packet& packet, std::uint8_t direction,
                        bool keep_payload) {
  commons::PacketInfo& pi = list.emplace_back();
  FillPacketInfo(pi, packet, direction);
  if (keep_payload) pi.Transport_payload = list.KeepPayload(get_packet_transport_payload(packet));
}

// A split closes the key's newest flow: the flow is examined over the packets it already
// holds, and a name it yields is left under the key for the flows that follow.
void CloseForSplit(Flow& f) {
  if (f.SNI == commons::kSniUnexamined) f.Get_Set_SNI();
  if (sniCarryMapRef != nullptr && IsCarryableName(f.SNI)) StoreCarry(*sniCarryMapRef, f);
  f.Closed = true;
}

// The flow-table step for one packet whose key's list is `flows`.
void AddPacketToList(capture::Packet& packet, FlowTable::FlowList& flows, std::uint8_t direction,
                     const FiveTuple& key, std::int64_t& flow_id) {
  const Instant ts = packet.Timestamp();

  if (commons::IsImplausibleTs(ts)) {
    if (sessionDiag != nullptr) ++sessionDiag->SkippedImplausibleTs;
    if (!flows.empty()) ++flows.back()->ImplausibleTsSkipped;
    return;
  }
  if (sessionDiag != nullptr) sessionDiag->NotePlausiblePacket(ts);

  const TcpFlags flags = getTcpFlags(packet);
  const bool is_tcp = key.Protocol == commons::TCP_PROTO;
  const std::uint32_t seq = is_tcp ? get_tcp_seq_num(packet) : 0;

  // Only the client side of the key can begin a ClientHello.
  const bool ch_start =
      is_tcp && direction == 0 && commons::IsTLSClientHelloStart(get_packet_transport_payload(packet));

  Split split = Split::kNone;
  if (is_tcp && !flows.empty() && !flows.back()->Closed) {
    Flow& newest = *flows.back();
    if (flags.SYN && !flags.ACK && newest.Packets->size() >= 3) {
      split = Split::kSynReuse;
      if (sessionDiag != nullptr) ++sessionDiag->SplitOnSynReuse;
    } else if (ch_start && newest.SawClientHello && seqStrictlyAfter(seq, newest.FirstChSeq)) {
      split = Split::kSecondCh;
      if (sessionDiag != nullptr) ++sessionDiag->SplitOnNewClientHello;
    }
    if (split != Split::kNone) CloseForSplit(newest);
  }

  if (split == Split::kNone) {
    for (auto& fp : flows) {
      Flow& f = *fp;
      if (f.Closed) continue;
      if (!(ts > capture::Add(f.StartTime, -commons::TIME_BUFFER) &&
            ts < capture::Add(f.EndTime, commons::TIME_BUFFER)))
        continue;
      const bool keep_payload = static_cast<std::int64_t>(f.Packets->size()) < commons::SNI_MAX_PACKETS;
      AppendPacketRecord(*f.Packets, packet, direction, keep_payload);
      if (ts < f.StartTime) f.StartTime = ts;
      if (ts > f.EndTime) f.EndTime = ts;
      NoteFlags(f, flags);
      if (ch_start) {
        if (!f.SawClientHello) f.FirstChSeq = seq;
        f.SawClientHello = true;
      }
      if (is_tcp && direction == 0) {
        if (!f.HasClientSeq) {
          f.FirstClientSeq = seq;
          f.HasClientSeq = true;
        }
        f.LastClientSeq = seq;
      }
      return;
    }
  }

  auto fp = std::make_unique<Flow>();
  Flow& f = *fp;
  f.FlowID = flow_id;
  f.FiveTuple = key;
  f.StartTime = ts;
  f.EndTime = ts;
  f.PriorClosed = split == Split::kSynReuse;
  f.Continuation = split != Split::kNone;
  f.SplitReason = split == Split::kSynReuse   ? commons::kSplitSynReuse
                  : split == Split::kSecondCh ? commons::kSplitSecondCh
                                              : commons::kSplitFirst;
  ++flow_id;
  // The first packet of a flow always keeps its payload.
  AppendPacketRecord(*f.Packets, packet, direction, true);
  NoteFlags(f, flags);
  if (ch_start) {
    f.SawClientHello = true;
    f.FirstChSeq = seq;
  }
  if (is_tcp && direction == 0) {
    f.FirstClientSeq = seq;
    f.LastClientSeq = seq;
    f.HasClientSeq = true;
  }
  flows.push_back(std::move(fp));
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

commons::PacketInfo GetPacketInfoFromGoPacket(capture::Packet& packet, std::uint8_t direction, bool keep_payload) {
  commons::PacketInfo pi;
  FillPacketInfo(pi, packet, direction);
  if (keep_payload) pi.Transport_payload = commons::Payload::Copy(get_packet_transport_payload(packet));
  return pi;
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

bool ProcessPacket(capture::Packet& packet, FlowTable& mp, std::int64_t& flow_id) {
  return ProcessPacket(packet, KeyOfPacket(packet), mp, flow_id);
}

bool ProcessPacket(capture::Packet& packet, const PacketKey& key, FlowTable& mp, std::int64_t& flow_id) {
  if (!key.ok) {
    if (sessionDiag != nullptr) ++sessionDiag->SkippedNonIP;
    return false;
  }
  const FiveTuple& ft = key.five_tuple;
  // The hook sees DNS packets before their timestamp is judged, in the sender's orientation.
  if (ft.Protocol == commons::UDP_PROTO && (ft.ServerPort == commons::DNSPort || ft.ClientPort == commons::DNSPort))
    handleDnsPacket(packet, ft);

  FlowTable::PairSlot slot = mp.FindPairOrInsert(ft, key.hash);
  AddPacketToList(packet, *slot.list, slot.direction, *slot.key, flow_id);
  return true;
}

void AddPacketToFlows(capture::Packet& packet, FlowTable& mp, std::uint8_t direction,
                      const commons::FiveTuple& five_tuple, std::int64_t& flow_id) {
  // `five_tuple` may be the table's own key record: look it up before inserting, since an
  // insertion can grow the table and move the record.
  FlowTable::FlowList* flows = mp.Find(five_tuple);
  if (flows == nullptr) flows = &mp.FindOrInsert(five_tuple);
  AddPacketToList(packet, *flows, direction, five_tuple, flow_id);
}

std::vector<commons::Flow*> CleanUp(commons::Instant current_timestamp, FlowTable& mp, bool final,
                                    std::vector<commons::FlowPtr>& final_flows, const SavedIds& saved_ids,
                                    SniCarryMap& sniCarryMap, const std::function<void()>& on_finished) {
  const bool notify = final && on_finished;
  // Keys in the order of their oldest flow's id, fixed for both passes. Keys without flows
  // yield nothing and are only swept away at the end.
  std::vector<std::pair<std::int64_t, FlowTable::FlowList*>> order;
  order.reserve(mp.size());
  bool any_empty = false;
  mp.ForEach([&](const FiveTuple&, FlowTable::FlowList& flows) {
    if (flows.empty()) {
      any_empty = true;
      return;
    }
    order.emplace_back(flows.front()->FlowID, &flows);
  });
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // The test never reopens a flow that a split closed.
  const auto closes = [&](const Flow& f) {
    return f.Closed || final || current_timestamp > capture::Add(f.EndTime, commons::TIME_BUFFER);
  };
  // Flows below the minimums are dropped unless they continue an earlier flow.
  const auto kept_by_filters = [](const Flow& f) {
    const capture::Duration duration = capture::Sub(f.EndTime, f.StartTime);
    const auto count = static_cast<std::int64_t>(f.Packets->size());
    return f.Continuation || (duration >= commons::MIN_FLOW_DURATION && count >= commons::MIN_FLOW_PACKETS);
  };

  // The flows this pass resolves that still need their ClientHello examined, in the order
  // the pass meets them: helper threads examine them while the pass goes on.
  std::vector<Flow*> to_examine;
  for (auto& [id, flows] : order) {
    for (FlowPtr& fp : *flows) {
      if (closes(*fp) && !saved_ids.contains(fp->FlowID) && kept_by_filters(*fp) &&
          fp->SNI == commons::kSniUnexamined)
        to_examine.push_back(fp.get());
    }
  }
  ExamineAhead examined(std::move(to_examine));

  for (auto& [id, flows] : order) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < flows->size(); ++i) {
      FlowPtr& fp = (*flows)[i];
      Flow& f = *fp;
      if (closes(f)) f.Closed = true;
      if (!f.Closed) {
        // A flow that stays open may stay for hours: its payloads move out of the shared
        // blocks, which can then go with the flows finished around it.
        if (f.Packets) f.Packets->CompactPayloads();
        if (kept != i) (*flows)[kept] = std::move(fp);
        ++kept;
        continue;
      }
      if (saved_ids.contains(f.FlowID)) {
        // Part of its packets are written already: never dropped, never resolved again;
        // only a missing name may still come from a later flow of its five-tuple.
        if (f.SNI == commons::kNoName) {
          auto it = sniCarryMap.find(f.FiveTuple);
          if (it != sniCarryMap.end()) {
            f.SNI = it->second.SNI;
            f.ALPN = it->second.ALPN;
          }
        }
        final_flows.push_back(std::move(fp));
        if (notify) on_finished();
        continue;
      }
      if (!kept_by_filters(f)) {
        if (sessionDiag != nullptr) ++sessionDiag->DroppedBelowMinFlowPackets;
        fp.reset();
        continue;
      }
      examined.Await(&f);
      resolveFlowSNI(f, sniCarryMap);
      final_flows.push_back(std::move(fp));
      if (notify) on_finished();
    }
    flows->resize(kept);
    if (kept == 0) any_empty = true;
  }

  std::vector<commons::Flow*> threshold_saving_flows;
  for (auto& [id, flows] : order) {
    for (auto& fp : *flows) {
      if (static_cast<std::int64_t>(fp->Packets->size()) >= commons::PACKET_BATCH_WRITE_SIZE) {
        resolveFlowSNI(*fp, sniCarryMap);
        threshold_saving_flows.push_back(fp.get());
      }
    }
  }

  if (any_empty) mp.Compact();
  return threshold_saving_flows;
}

}  // namespace core
