// The flow record, and what a flow leaves to later flows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commons/capture_time.h"
#include "commons/five_tuple.h"
#include "commons/flow_pool.h"
#include "commons/packet_list.h"
#include "commons/quic_versions.h"
#include "commons/small_text.h"
#include "commons/sni_reason.h"
#include "commons/tls_fingerprints.h"

namespace commons {

// What a flow is besides its packets (see Flow).
struct FlowFields {
  std::int64_t FlowID = 0;
  commons::FiveTuple FiveTuple;  // equal to the table key the flow was created under
  Instant StartTime = kZeroInstant;
  Instant EndTime = kZeroInstant;
  SmallText SNI = kSniUnexamined;
  SmallText ALPN;
  bool Closed = false;
  SNIReason Reason = SNIReason::kNone;
  bool HasClientSeq = false;
  SplitCause SplitReason = SplitCause::kFirst;
  std::uint32_t ImplausibleTsSkipped = 0;
  ChFailure ChParseFailureDetail = ChFailure::kNone;
  SniSuccess SniSuccessDetail = SniSuccess::kNone;
  bool SawFin = false;
  bool SawRst = false;
  bool PriorClosed = false;
  bool Continuation = false;
  bool SawClientHello = false;
  std::uint32_t FirstChSeq = 0;
  std::uint32_t FirstClientSeq = 0;
  std::uint32_t LastClientSeq = 0;
  // Where the run keeps the flow's optional columns' data when it keeps any (its totals, the
  // fingerprints of its ClientHello: core::FlowColumnsTable); 0: none.
  std::uint32_t ColumnsSlot = 0;
};

// What a flow takes from the DNS answers its client received before its first packet: the
// DNS cells of its merged-flows row.
struct DnsLink {
  std::string Name;        // question name of the latest linked answer
  Duration Delta = 0;      // from that answer to the flow's first packet
  std::string Candidates;  // distinct question names of the linked answers, latest first, "|"-joined
};

// A capture of many short flows holds millions of these at once, most with a single packet:
// the outcome fields are one-byte codes, the names are one word each, the fields are ordered
// so that the only hole is the byte after SawClientHello (the slot of the optional columns' data
// takes the 4 bytes after the client's sequence numbers), and the packet list holds its first record in
// place, so that such a flow is one pool slot.
struct Flow final : FlowFields {
  PacketList Packets;
  // Only when flows are named from DNS answers, and only for a flow with a linked answer. It
  // stays with the flow itself when an early save takes the packets.
  std::unique_ptr<DnsLink> DnsNames;

  // Implemented with the per-flow SNI step (sni_step.cc). `quic` says which QUIC versions' client
  // Initials a UDP flow's name may come from.
  // The kept payloads it reads must hold their bytes: `settled` proves it.
  // `fingerprints`, when not null, receives the fingerprints of the flow's own ClientHello
  // (SniStepResult::Fingerprints); the flow record has no room for them.
  void Get_Set_SNI(QuicVersions quic, const CopiesSettled& settled,
                   std::optional<TlsFingerprints>* fingerprints = nullptr);

  // Heap records of flows come from a pool of their own (flow_pool.cc); a record may be dropped
  // on any thread, and serves later flows wherever it was dropped.
  static void* operator new(std::size_t size);
  static void operator delete(void* p);
};
static_assert(sizeof(Flow) <= FlowPool::kRecordBytes,
              "a flow record with its first packet fits a pool slot of three cache lines");

// For an early save of a flow that goes on: a record of the flow with the packets gathered so
// far, while the flow itself goes on with a fresh list. The saver reads the record's list while
// the flow grows its own.
inline Flow TakeForEarlySave(Flow& f) {
  Flow taken;
  static_cast<FlowFields&>(taken) = f;
  taken.Packets = std::exchange(f.Packets, PacketList());
  return taken;
}

using FlowPtr = std::unique_ptr<Flow>;

// What a flow leaves to later flows of its five-tuple or QUIC connection.
struct SNIInfo {
  std::string SNI;
  std::string ALPN;
  std::uint32_t LastClientSeq = 0;
  bool HasClientSeq = false;
};

}  // namespace commons
