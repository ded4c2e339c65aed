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

using commons::FiveTuple;
using commons::Flow;
using commons::FlowPtr;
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
       return p.ch_start && newest.SawClientHello && seqStrictlyAfter(p.seq, newest.FirstChSeq);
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

// A current list this long is written early, and the flow goes on with a fresh one.
bool HoldsFullBatch(const Flow& f) {
  return static_cast<std::int64_t>(f.Packets.size()) >= commons::PACKET_BATCH_WRITE_SIZE;
}

// The record's fields other than the payload.
void FillPacketInfo(commons::PacketInfo& pi, capture::Packet& packet, std::uint8_t direction) {
  pi.PacketLength = packet.CaptureLength();
  pi.Timestamp = packet.Timestamp();
  pi.Direction = direction;
  pi.TCP_SEQ = get_tcp_seq_num(packet);
}

// Appends the packet's record to `list`; a kept payload is copied into the list's storage.
void AppendPacketRecord(commons::PacketList& list, capture::Packet& packet, std::uint8_t direction, bool keep_payload) {
  commons::PacketInfo& pi = list.emplace_back();
  FillPacketInfo(pi, packet, direction);
  if (keep_payload) pi.Transport_payload = list.KeepPayload(get_packet_transport_payload(packet));
}

// The bookkeeping of one packet in the flow it joins or opens: its record (with its payload
// while the current list is short), the span, the TCP flags and the client's sequence numbers.
void NotePacket(Flow& f, capture::Packet& packet, const PacketFacts& p) {
  const bool keep_payload = static_cast<std::int64_t>(f.Packets.size()) < commons::SNI_MAX_PACKETS;
  AppendPacketRecord(f.Packets, packet, p.direction, keep_payload);
  if (p.ts < f.StartTime) f.StartTime = p.ts;
  if (p.ts > f.EndTime) f.EndTime = p.ts;
  f.SawSyn = f.SawSyn || p.flags.SYN;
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
void CloseForSplit(Flow& f) {
  if (f.SNI == commons::kSniUnexamined) f.Get_Set_SNI();
  if (sniCarryMapRef != nullptr && IsCarryableName(f.SNI)) StoreCarry(*sniCarryMapRef, f);
  f.Closed = true;
}

// The first open flow of the key (oldest first) whose span, widened by TIME_BUFFER on both
// sides, holds `ts` strictly inside; null when none does.
Flow* JoinableFlow(FlowTable::FlowList& flows, Instant ts) {
  for (auto& fp : flows) {
    Flow& f = *fp;
    if (!f.Closed && ts > capture::Add(f.StartTime, -commons::TIME_BUFFER) &&
        ts < capture::Add(f.EndTime, commons::TIME_BUFFER))
      return &f;
  }
  return nullptr;
}

// The flow-table step for one packet whose key's list is `flows`; null when the key (`key`,
// hash `h`) is not in `mp` yet: a flow the packet opens enters it.
void AddPacketToList(capture::Packet& packet, FlowTable& mp, FlowTable::FlowList* flows, std::uint8_t direction,
                     const FiveTuple& key, std::uint64_t h, std::int64_t& flow_id) {
  const Instant ts = packet.Timestamp();

  if (commons::IsImplausibleTs(ts)) {
    if (sessionDiag != nullptr) ++sessionDiag->SkippedImplausibleTs;
    if (flows == nullptr) {
      // The packet opens no flow, yet its key enters the table in the packet's orientation:
      // the later packets of the five-tuple take their direction from it.
      mp.FindPairOrInsert(key, h);
    } else if (!flows->empty()) {
      ++flows->back()->ImplausibleTsSkipped;
    }
    return;
  }
  if (sessionDiag != nullptr) sessionDiag->NotePlausiblePacket(ts);
  FlowTable::CleanUpDue& due = mp.cleanup_due();
  if (ts < due.earliest_start) due.earliest_start = ts;

  PacketFacts p;
  p.ts = ts;
  p.direction = direction;
  p.flags = getTcpFlags(packet);
  p.is_tcp = key.Protocol == commons::TCP_PROTO;
  p.seq = p.is_tcp ? get_tcp_seq_num(packet) : 0;
  // Only the client side of the key can begin a ClientHello.
  p.ch_start = p.is_tcp && direction == 0 && commons::IsTLSClientHelloStart(get_packet_transport_payload(packet));

  const SplitRule* split = flows != nullptr ? FiringSplitRule(*flows, p) : nullptr;
  if (split != nullptr) {
    if (sessionDiag != nullptr) ++(sessionDiag->*split->counter);
    CloseForSplit(*flows->back());
    due.needed = true;
  } else if (Flow* f = flows != nullptr ? JoinableFlow(*flows, ts) : nullptr) {
    NotePacket(*f, packet, p);
    if (HoldsFullBatch(*f)) due.needed = true;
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
  NotePacket(f, packet, p);  // the first packet of a flow always keeps its payload
  if (flows != nullptr) {
    flows->push_back(std::move(fp));
  } else {
    mp.InsertWithFlow(h, std::move(fp));
  }
}

// A flow with its key's oldest id: flows listed in clean-up's first pass, ordered as its second
// pass meets them.
struct FlowByKeyOldest {
  std::int64_t oldest = 0;
  Flow* flow = nullptr;
};

// Orders `keys` by their `oldest` field; equal ones keep their order.
template <typename T>
void StableSortByOldest(std::vector<T>& keys) {
  // Flow ids are dense, so a radix sort on the distance from the smallest id takes a few
  // linear (and stable) passes where a comparison sort would take n log n; a clean-up at the
  // end of a capture of many flows orders millions of keys.
  constexpr std::size_t kSmall = 64;
  if (keys.size() <= kSmall) {
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.oldest < b.oldest; });
    return;
  }
  std::int64_t lo = keys.front().oldest, hi = lo;
  for (const T& k : keys) {
    lo = std::min(lo, k.oldest);
    hi = std::max(hi, k.oldest);
  }
  const std::uint64_t range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  constexpr int kBits = 12;  // two passes for up to 16M ids
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<T> buf(keys.size());
  std::vector<std::size_t> count(kBuckets);
  for (int shift = 0; shift == 0 || (shift < 64 && (range >> shift) != 0); shift += kBits) {
    const auto digit = [&](const T& k) {
      return ((static_cast<std::uint64_t>(k.oldest) - static_cast<std::uint64_t>(lo)) >> shift) & (kBuckets - 1);
    };
    std::fill(count.begin(), count.end(), 0);
    for (const T& k : keys) ++count[digit(k)];
    std::size_t at = 0;
    for (std::size_t& c : count) at += std::exchange(c, at);
    for (const T& k : keys) buf[count[digit(k)]++] = k;
    keys.swap(buf);
  }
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

  FlowTable::PairSlot slot = mp.FindPair(ft, key.hash);
  if (slot.list == nullptr) {
    AddPacketToList(packet, mp, nullptr, 0, ft, key.hash, flow_id);
  } else {
    AddPacketToList(packet, mp, slot.list, slot.direction, *slot.key, key.hash, flow_id);
  }
  return true;
}

void AddPacketToFlows(capture::Packet& packet, FlowTable& mp, std::uint8_t direction,
                      const commons::FiveTuple& five_tuple, std::int64_t& flow_id) {
  // `five_tuple` may be the table's own key record: look it up before inserting, since an
  // insertion can grow the table and move the record.
  FlowTable::FlowList* flows = mp.Find(five_tuple);
  if (flows == nullptr) flows = &mp.FindOrInsert(five_tuple);
  AddPacketToList(packet, mp, flows, direction, five_tuple, FlowTable::KeyHash(five_tuple), flow_id);
}

std::vector<commons::Flow*> CleanUp(commons::Instant current_timestamp, FlowTable& mp, bool final,
                                    std::vector<commons::FlowPtr>& final_flows, const SavedIds& saved_ids,
                                    const std::function<void()>& on_finished) {
  const bool notify = final && on_finished;
  SniCarryMap own_map;
  SniCarryMap& sniCarryMap = sniCarryMapRef != nullptr ? *sniCarryMapRef : own_map;

  // The test never reopens a flow that a split closed.
  const auto closes = [&](const Flow& f) {
    return f.Closed || final || current_timestamp > capture::Add(f.EndTime, commons::TIME_BUFFER);
  };
  // Flows below the minimums are dropped unless they continue an earlier flow.
  const auto kept_by_filters = [](const Flow& f) {
    const capture::Duration duration = capture::Sub(f.EndTime, f.StartTime);
    const auto count = static_cast<std::int64_t>(f.Packets.size());
    return f.Continuation || (duration >= commons::MIN_FLOW_DURATION && count >= commons::MIN_FLOW_PACKETS);
  };

  // First pass, over the table's slots (it depends on no order): idle flows close and closed
  // flows below the minimums are dropped (counted and freed, nothing more); flows that stay
  // open move their payloads out of the shared blocks, which can then go with the flows
  // finished around them (an open flow may stay for hours). Each key that keeps flows is
  // listed with the id of its oldest flow before any was dropped: the later passes go through
  // the keys in that order. A capture of many short flows leaves few keys to order.
  // Table order is unrelated to the order in which flows were made (and so to where they lie
  // in memory): the flows are asked for a few slots ahead of their use, so that the reads
  // overlap instead of waiting one after the other.
  // The flows the second pass resolves that still need their ClientHello examined are listed
  // with their key's place, and put in the order the second pass meets them: helper threads
  // examine them while it goes on.
  constexpr std::size_t kAhead = 32;
  std::vector<KeyByOldest> order;
  bool any_empty = false;
  std::vector<FlowByKeyOldest> to_examine_keyed;
  Instant earliest_open = capture::kMaxInstant;
  const std::size_t slots = mp.SlotCount();
  for (std::size_t s = 0; s < slots; ++s) {
    if (s + kAhead < slots) {
      if (const FlowTable::FlowList* ahead = mp.ListAt(s + kAhead); ahead != nullptr && !ahead->empty()) {
        const char* flow = reinterpret_cast<const char*>(ahead->front().get());
        for (std::size_t at = 0; at < sizeof(Flow); at += 64) __builtin_prefetch(flow + at);
      }
    }
    if (s + kAhead / 2 < slots) {
      // The packet records, when they are not in the flow record.
      if (const FlowTable::FlowList* ahead = mp.ListAt(s + kAhead / 2); ahead != nullptr && !ahead->empty())
        __builtin_prefetch(ahead->front()->Packets.data());
    }
    FlowTable::FlowList* listed = mp.ListAt(s);
    if (listed == nullptr) continue;
    FlowTable::FlowList& flows = *listed;
    if (flows.empty()) {
      any_empty = true;
      continue;
    }
    const std::int64_t oldest = flows.front()->FlowID;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      Flow& f = *flows[i];
      if (closes(f)) {
        f.Closed = true;
        if (!saved_ids.contains(f.FlowID)) {
          if (!kept_by_filters(f)) {
            if (sessionDiag != nullptr) ++sessionDiag->DroppedBelowMinFlowPackets;
            flows[i].reset();
            continue;
          }
          if (f.SNI == commons::kSniUnexamined) to_examine_keyed.push_back({oldest, &f});
        }
      } else {
        earliest_open = std::min(earliest_open, f.StartTime);
        f.Packets.CompactPayloads();
      }
      if (kept != i) flows[kept] = std::move(flows[i]);
      ++kept;
    }
    flows.resize(kept);
    if (kept == 0) {
      FlowTable::FlowList().swap(flows);
      any_empty = true;
    } else {
      order.push_back({oldest, &flows});
    }
  }
  SortByOldest(order);
  // Flows of one key share its place and keep their list order (the sort is stable).
  StableSortByOldest(to_examine_keyed);
  std::vector<Flow*> to_examine;
  to_examine.reserve(to_examine_keyed.size());
  for (const FlowByKeyOldest& e : to_examine_keyed) to_examine.push_back(e.flow);
  std::vector<FlowByKeyOldest>().swap(to_examine_keyed);
  ExamineAhead examined(std::move(to_examine));

  // Second pass, in key order: closed flows are finished.
  for (const KeyByOldest& k : order) {
    FlowTable::FlowList& flows = *k.flows;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      FlowPtr& fp = flows[i];
      Flow& f = *fp;
      if (!f.Closed) {
        if (kept != i) flows[kept] = std::move(fp);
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
      } else {
        examined.Await(&f);
        resolveFlowSNI(f, sniCarryMap);
      }
      final_flows.push_back(std::move(fp));
      if (notify) on_finished();
    }
    if (kept != flows.size()) {
      flows.resize(kept);
      if (kept == 0) any_empty = true;
    }
  }

  std::vector<commons::Flow*> threshold_saving_flows;
  for (const KeyByOldest& k : order) {
    for (auto& fp : *k.flows) {
      if (HoldsFullBatch(*fp)) {
        resolveFlowSNI(*fp, sniCarryMap);
        threshold_saving_flows.push_back(fp.get());
      }
    }
  }

  if (final) {
    // Every flow has finished and no key is left with flows: a new table costs one pass
    // fewer over the slots than compacting the old one.
    mp = FlowTable();
  } else if (any_empty) {
    mp.Compact();
  }
  // Every flow that stays is open, none holds a full list (those are written early with a
  // fresh list) and no key is left without flows.
  mp.cleanup_due() = {false, earliest_open};
  return threshold_saving_flows;
}

void SortByOldest(std::vector<KeyByOldest>& keys) { StableSortByOldest(keys); }

}  // namespace core
