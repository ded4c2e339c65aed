// Capture-time plausibility and the run's diagnostics record.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "commons/data.h"

namespace commons {

// True when `ts` is at or before epochFloor, or after futureCeiling once that is set.
bool IsImplausibleTs(Instant ts);
// futureCeiling = now + 24 h.
void SetFutureCeilingForNow(Instant now);

struct FlowPathologyEntry {
  std::int64_t FlowID = 0;
  std::string Reason;
  std::string SpecificDetail;
  std::string SplitReason;  // filled in when the JSON is written
  std::string Extra;        // left out of the JSON when empty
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
  std::uint64_t DnsStaleSecondsHist[4] = {0, 0, 0, 0};
  std::uint64_t DnsPostHoc = 0;
  std::int64_t SchemaVersion = 0;
  std::vector<FlowPathologyEntry> FlowPathology;
  bool firstPacketSeen = false;
  std::unordered_map<std::int64_t, std::string> FlowSplitReason;

  // Widens the span of plausible capture times.
  void NotePlausiblePacket(Instant ts);
  // The span in seconds, whole seconds and the nanosecond rest converted separately.
  double CaptureSpanSeconds() const;
  void NoteSplitReason(std::int64_t flowID, const std::string& reason);
  // Appends one entry unless MaxFlowPathologyEntries are held already.
  void AddFlowPathology(std::int64_t flowID, const SNIReason& reason, const std::string& specificDetail,
                        const std::string& extra);
};

SessionDiagnostics NewSessionDiagnostics(Instant startUTC);

}  // namespace commons
