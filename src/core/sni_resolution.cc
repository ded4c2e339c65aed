#include "core/sni_resolution.h"

#include <cinttypes>
#include <cstdio>

#include "capture/ip_protocol.h"
#include "commons/quic_versions.h"
#include "commons/tcp_seq.h"
#include "core/flow_columns_table.h"
#include "core/quic_cid_index.h"

namespace core {

namespace {

// Bounds of a carried client sequence number: how far a later flow's client may have advanced,
// and how far back a retransmission may reach.
constexpr std::uint32_t SEQ_ADVANCE_HARDCAP = 16777216;  // 2^24
constexpr std::uint32_t RETRANSMIT_TOLERANCE = 1048576;  // 2^20

}  // namespace

const std::unordered_set<std::uint16_t> nonTLSPortSet = {80,  53,   67,   68,   123,  137, 138,
                                                         139, 5353, 3478, 3479, 1900, 161, 162};

bool isNonTLSPort(const commons::FiveTuple& ft) {
  return nonTLSPortSet.count(ft.ServerPort) != 0 || nonTLSPortSet.count(ft.ClientPort) != 0;
}

namespace {

using commons::ChFailure;
using commons::ResolutionDetail;
using commons::SNIReason;

// The detail of one resolution, with its free-form extra text.
struct Resolved {
  commons::PathologyDetail detail;
  std::string extra;
};

void SetReasonIfEmpty(commons::Flow& flow, SNIReason reason) {
  if (flow.Reason == SNIReason::kNone) flow.Reason = reason;
}

// Registers the long-header connection IDs of the packets that still hold their payload,
// so that a later flow of the same connection seen only through short headers can be linked.
void RegisterFlowCids(QuicCidIndex& index, const commons::Flow& flow) {
  const commons::SNIInfo info{flow.SNI.str(), flow.ALPN.str(), 0, false};
  auto registerId = [&index, &info](std::pair<std::span<const std::uint8_t>, bool> id) {
    if (id.second && !id.first.empty()) {
      index.RegisterQuicCid(QuicCidKey(id.first), static_cast<int>(id.first.size()), info);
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
Resolved ResolveUnnamed(const RunContext& ctx, commons::Flow& flow) {
  const bool tcp = flow.FiveTuple.Protocol == capture::kProtoTCP;
  const bool udp = flow.FiveTuple.Protocol == capture::kProtoUDP;

  if (auto it = ctx.sniCarryMap.find(flow.FiveTuple); it != ctx.sniCarryMap.end()) {
    const commons::SNIInfo& prev = it->second;
    // A SYN on a busy five-tuple started a new connection: the old one's name says nothing.
    if (flow.PriorClosed) {
      flow.Reason = SNIReason::kCarryRefused;
      return {ResolutionDetail::kClosedPriorFlow, {}};
    }
    // The same TCP connection goes on only if the client's sequence numbers go on from where
    // the stored flow left them (allowing for retransmission and a bounded advance).
    if (tcp && prev.HasClientSeq && flow.HasClientSeq) {
      const std::int64_t delta = commons::SeqDistance(prev.LastClientSeq, flow.FirstClientSeq);
      const std::int64_t lo = -static_cast<std::int64_t>(RETRANSMIT_TOLERANCE);
      const std::int64_t hi = static_cast<std::int64_t>(SEQ_ADVANCE_HARDCAP);
      if (delta < lo || delta > hi) {
        flow.Reason = SNIReason::kCarryRefused;
        char buf[96];
        std::snprintf(buf, sizeof buf, "delta=%" PRId64 " window=[%" PRId64 ",%" PRId64 "]", delta, lo, hi);
        return {ResolutionDetail::kSeqAdvanceOutOfRange, buf};
      }
    }
    flow.SNI = prev.SNI;
    flow.ALPN = prev.ALPN;
    flow.Reason = SNIReason::kCarry;
    return {tcp ? ResolutionDetail::kCarryTcp : ResolutionDetail::kCarryQuicCid, {}};
  }

  if (isNonTLSPort(flow.FiveTuple)) {
    flow.Reason = SNIReason::kNotTLS;
    return {ResolutionDetail::kNotTlsPort, {}};
  }

  const ChFailure failure = flow.ChParseFailureDetail;
  if (failure == ChFailure::kNone) {
    SetReasonIfEmpty(flow, SNIReason::kNoClientHello);
    return {ResolutionDetail::kNoClientHelloSeen, {}};
  }

  if (udp && failure == ChFailure::kShortHeaderNoCtx) {
    auto [info, status] = ctx.quicCids.LookupQuicCidCarry(flow.Packets);
    if (status == CidLookup::kCarryOk) {
      flow.SNI = std::move(info.SNI);
      flow.ALPN = std::move(info.ALPN);
      flow.Reason = SNIReason::kCarry;
      return {ResolutionDetail::kCarryQuicCid, {}};
    }
    flow.Reason = SNIReason::kUnlinkableMigration;
    if (status == CidLookup::kAmbiguous) return {ResolutionDetail::kCidAmbiguous, {}};
    return {ChFailure::kShortHeaderNoCtx, {}};
  }

  if (failure == ChFailure::kQuicV2) {
    flow.Reason = SNIReason::kUnsupportedVersion;
    return {ChFailure::kQuicV2, {}};
  }
  if (failure == ChFailure::kNotTlsData) {
    // A continuation starts mid-stream, so bytes that do not parse as TLS prove nothing.
    if (flow.Continuation) {
      SetReasonIfEmpty(flow, SNIReason::kNoClientHello);
      return {ResolutionDetail::kNoClientHelloSeen, {}};
    }
    flow.Reason = SNIReason::kNotTLS;
    return {ResolutionDetail::kNotTlsPort, {}};
  }
  if (failure == ChFailure::kNotTlsZeroBytes) {
    // Only a connection that has ended is known never to send a ClientHello.
    if (flow.SawFin || flow.SawRst) {
      flow.Reason = SNIReason::kNotTLS;
      return {ResolutionDetail::kNotTlsPort, {}};
    }
    SetReasonIfEmpty(flow, SNIReason::kNoClientHello);
    return {ResolutionDetail::kNoClientHelloSeen, {}};
  }
  flow.Reason = SNIReason::kChParseFailed;
  return {failure, {}};  // the failure detail itself
}

}  // namespace

void StoreCarry(SniCarryMap& sniCarryMap, const commons::Flow& flow) {
  sniCarryMap.insert_or_assign(
      flow.FiveTuple, commons::SNIInfo{flow.SNI.str(), flow.ALPN.str(), flow.LastClientSeq, flow.HasClientSeq});
}

void resolveFlowSNI(RunContext& ctx, commons::Flow& flow, const commons::CopiesSettled& settled) {
  if (flow.SNI == commons::kSniUnexamined)
    flow.Get_Set_SNI(ctx.quicVersions, settled, FingerprintsOut(ctx.flowColumns, flow));

  commons::PathologyDetail detail;
  std::string extra;
  if (flow.SNI != commons::kNoName) {
    // A name, the empty one included, is passed on to later flows of the five-tuple.
    StoreCarry(ctx.sniCarryMap, flow);
    const bool udp = flow.FiveTuple.Protocol == capture::kProtoUDP;
    if (udp) RegisterFlowCids(ctx.quicCids, flow);
    SetReasonIfEmpty(flow, SNIReason::kClientHello);
    // The success detail is empty only for a flow resolved again after a carry gave it its name.
    if (flow.SniSuccessDetail != commons::SniSuccess::kNone) {
      detail = flow.SniSuccessDetail;
    } else {
      detail = udp ? commons::SniSuccess::kQuicInitialCh : commons::SniSuccess::kTcpCh;
    }
  } else {
    Resolved r = ResolveUnnamed(ctx, flow);
    detail = r.detail;
    extra = std::move(r.extra);
  }
  ctx.sessionDiag.AddFlowPathology(flow.FlowID, flow.Reason, detail, extra, flow.SplitReason);
}

}  // namespace core
