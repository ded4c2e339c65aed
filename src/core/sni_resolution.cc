#include "core/sni_resolution.h"

#include <cinttypes>
#include <cstdio>

#include "commons/quicParser.h"
#include "commons/tcp_seq.h"
#include "core/quic_cid_index.h"

namespace core {

const std::unordered_set<std::uint16_t> nonTLSPortSet = {80,  53,   67,   68,   123,  137, 138,
                                                         139, 5353, 3478, 3479, 1900, 161, 162};

bool isNonTLSPort(const commons::FiveTuple& ft) {
  return nonTLSPortSet.count(ft.ServerPort) != 0 || nonTLSPortSet.count(ft.ClientPort) != 0;
}

namespace {

constexpr std::uint8_t kTcp = static_cast<std::uint8_t>(commons::TCP_PROTO & 0xff);
constexpr std::uint8_t kUdp = static_cast<std::uint8_t>(commons::UDP_PROTO & 0xff);

using commons::Outcome;

// The detail of one resolution, with its free-form extra text.
struct Resolved {
  Outcome detail;
  std::string extra;
};

void SetReasonIfEmpty(commons::Flow& flow, commons::SNIReason reason) {
  if (flow.Reason == commons::kOutcomeNone) flow.Reason = reason;
}

// Registers the long-header connection IDs of the packets that still hold their payload,
// so that a later flow of the same connection seen only through short headers can be linked.
void RegisterFlowCids(const commons::Flow& flow) {
  const commons::SNIInfo info{flow.SNI.str(), flow.ALPN.str(), 0, false};
  auto registerId = [&info](std::pair<std::span<const std::uint8_t>, bool> id) {
    if (id.second && !id.first.empty()) {
      RegisterQuicCid(QuicCidKey(id.first), static_cast<int>(id.first.size()), info);
    }
  };
  // Both directions: the server's long headers carry the ID that the client's later short
  // headers name, and the client's carry the one the server uses back.
  for (const commons::PacketInfo& p : flow.Packets) {
    const std::span<const std::uint8_t> payload = p.Transport_payload.view();
    if (payload.empty()) continue;
    registerId(commons::QuicLongHeaderDCID(payload));
    registerId(commons::QuicLongHeaderSCID(payload));
  }
}

// The rules for a flow whose own packets gave no name; the first that applies decides.
Resolved ResolveUnnamed(commons::Flow& flow, SniCarryMap& sniCarryMap) {
  const bool tcp = flow.FiveTuple.Protocol == kTcp;
  const bool udp = flow.FiveTuple.Protocol == kUdp;

  if (auto it = sniCarryMap.find(flow.FiveTuple); it != sniCarryMap.end()) {
    const commons::SNIInfo& prev = it->second;
    // A SYN on a busy five-tuple started a new connection: the old one's name says nothing.
    if (flow.PriorClosed) {
      flow.Reason = commons::kReasonCarryRefused;
      return {commons::kDetailClosedPriorFlow, {}};
    }
    // The same TCP connection goes on only if the client's sequence numbers go on from where
    // the stored flow left them (allowing for retransmission and a bounded advance).
    if (tcp && prev.HasClientSeq && flow.HasClientSeq) {
      const std::int64_t delta = commons::SeqDistance(prev.LastClientSeq, flow.FirstClientSeq);
      const std::int64_t lo = -static_cast<std::int64_t>(commons::RETRANSMIT_TOLERANCE);
      const std::int64_t hi = static_cast<std::int64_t>(commons::SEQ_ADVANCE_HARDCAP);
      if (delta < lo || delta > hi) {
        flow.Reason = commons::kReasonCarryRefused;
        char buf[96];
        std::snprintf(buf, sizeof buf, "delta=%" PRId64 " window=[%" PRId64 ",%" PRId64 "]", delta, lo, hi);
        return {commons::kDetailSeqAdvanceOutOfRange, buf};
      }
    }
    flow.SNI = prev.SNI;
    flow.ALPN = prev.ALPN;
    flow.Reason = commons::kReasonCarry;
    return {tcp ? commons::kDetailCarryTcp : commons::kDetailCarryQuicCid, {}};
  }

  if (isNonTLSPort(flow.FiveTuple)) {
    flow.Reason = commons::kReasonNotTLS;
    return {commons::kDetailNotTlsPort, {}};
  }

  const Outcome failure = flow.ChParseFailureDetail;
  if (failure == commons::kOutcomeNone) {
    SetReasonIfEmpty(flow, commons::kReasonNoClientHello);
    return {commons::kDetailNoClientHelloSeen, {}};
  }

  if (udp && failure == commons::kChShortHeaderNoCtx) {
    auto [info, status] = LookupQuicCidCarry(flow.Packets);
    if (status == kCidCarryOk) {
      flow.SNI = std::move(info.SNI);
      flow.ALPN = std::move(info.ALPN);
      flow.Reason = commons::kReasonCarry;
      return {commons::kDetailCarryQuicCid, {}};
    }
    flow.Reason = commons::kReasonUnlinkableMigration;
    return {status == kCidAmbiguous ? commons::kDetailCidAmbiguous : commons::kChShortHeaderNoCtx, {}};
  }

  if (failure == commons::kChQuicV2) {
    flow.Reason = commons::kReasonUnsupportedVersion;
    return {commons::kChQuicV2, {}};
  }
  if (failure == commons::kChNotTlsData) {
    // A continuation starts mid-stream, so bytes that do not parse as TLS prove nothing.
    if (flow.Continuation) {
      SetReasonIfEmpty(flow, commons::kReasonNoClientHello);
      return {commons::kDetailNoClientHelloSeen, {}};
    }
    flow.Reason = commons::kReasonNotTLS;
    return {commons::kDetailNotTlsPort, {}};
  }
  if (failure == commons::kChNotTlsZeroBytes) {
    // Only a connection that has ended is known never to send a ClientHello.
    if (flow.SawFin || flow.SawRst) {
      flow.Reason = commons::kReasonNotTLS;
      return {commons::kDetailNotTlsPort, {}};
    }
    SetReasonIfEmpty(flow, commons::kReasonNoClientHello);
    return {commons::kDetailNoClientHelloSeen, {}};
  }
  flow.Reason = commons::kReasonChParseFailed;
  return {failure, {}};  // the failure detail itself
}

}  // namespace

void StoreCarry(SniCarryMap& sniCarryMap, const commons::Flow& flow) {
  sniCarryMap.insert_or_assign(
      flow.FiveTuple, commons::SNIInfo{flow.SNI.str(), flow.ALPN.str(), flow.LastClientSeq, flow.HasClientSeq});
}

void resolveFlowSNI(commons::Flow& flow, SniCarryMap& sniCarryMap) {
  if (flow.SNI == commons::kSniUnexamined) flow.Get_Set_SNI();

  Outcome detail;
  std::string extra;
  if (flow.SNI != commons::kNoName) {
    // A name, the empty one included, is passed on to later flows of the five-tuple.
    StoreCarry(sniCarryMap, flow);
    const bool udp = flow.FiveTuple.Protocol == kUdp;
    if (udp) RegisterFlowCids(flow);
    SetReasonIfEmpty(flow, commons::kReasonClientHello);
    // The success detail is empty only for a flow resolved again after a carry gave it its name.
    if (flow.SniSuccessDetail != commons::kOutcomeNone) {
      detail = flow.SniSuccessDetail;
    } else {
      detail = udp ? commons::kSuccessQuicInitialCh : commons::kSuccessTcpCh;
    }
  } else {
    Resolved r = ResolveUnnamed(flow, sniCarryMap);
    detail = r.detail;
    extra = std::move(r.extra);
  }
  if (sessionDiag != nullptr) sessionDiag->AddFlowPathology(flow.FlowID, flow.Reason, detail, extra, flow.SplitReason);
}

}  // namespace core
