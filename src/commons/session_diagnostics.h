// The run's diagnostics record: its counters, the span of plausible capture times and the
// flow pathology list the diagnostics JSON is written from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commons/capture_time.h"
#include "commons/sni_reason.h"

namespace commons {

// The diagnostics document's schema version.
inline constexpr std::int64_t MergedFlowsSchemaVersion = 3;
// Most flow_pathology entries one run records.
inline constexpr std::size_t MaxFlowPathologyEntries = 10000;

struct FlowPathologyEntry {
  std::int64_t FlowID = 0;
  SNIReason Reason = SNIReason::kNone;
  PathologyDetail SpecificDetail;
  SplitCause SplitReason = SplitCause::kFirst;  // the split reason of the flow
  std::string Extra;                            // left out of the JSON when empty
};

struct SessionDiagnostics {
  Instant SessionStartUTC = kZeroInstant;
  Instant SessionEndUTC = kZeroInstant;
  std::uint64_t PcapRecordsRead = 0;
  std::uint64_t SkippedNonIP = 0;
  std::uint64_t SkippedImplausibleTs = 0;
  std::uint64_t DroppedAllImplausibleFlows = 0;
  std::uint64_t DroppedBelowMinFlowPackets = 0;
  std::uint64_t SplitOnNewClientHello = 0;
  std::uint64_t SplitOnSynReuse = 0;
  std::uint64_t SplitOnIdleTimeout = 0;
  std::uint64_t DnsAnswersAccepted = 0;
  std::uint64_t DnsAnswersRejectedQR = 0;
  std::uint64_t DnsAnswersRejectedSource = 0;
  std::uint64_t DnsAnswersRejectedTxnid = 0;
  std::int64_t SchemaVersion = 0;
  std::vector<FlowPathologyEntry> FlowPathology;
  bool firstPacketSeen = false;

  // Widens the span of plausible capture times.
  void NotePlausiblePacket(Instant ts);
  // The span in seconds, whole seconds and the nanosecond rest converted separately.
  double CaptureSpanSeconds() const;
  // Appends one entry unless MaxFlowPathologyEntries are held already. `splitReason` is the
  // flow's own (Flow::SplitReason): each entry carries it, so no record of the split reason of
  // every flow ever created is needed.
  void AddFlowPathology(std::int64_t flowID, SNIReason reason, PathologyDetail specificDetail, const std::string& extra,
                        SplitCause splitReason = SplitCause::kFirst);
};

SessionDiagnostics NewSessionDiagnostics(Instant startUTC);

}  // namespace commons
