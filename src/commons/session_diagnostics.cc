/*
 * Keeps the run's diagnostics record: creation stamps the start and the schema version, each
 * plausible packet widens the capture span, CaptureSpanSeconds reads that span, and pathology
 * entries are capped.
 */
#include "commons/session_diagnostics.h"

namespace commons {

SessionDiagnostics NewSessionDiagnostics(Instant startUTC) {
  SessionDiagnostics d;
  d.SessionStartUTC = startUTC;
  d.SchemaVersion = MergedFlowsSchemaVersion;
  return d;
}

void SessionDiagnostics::NotePlausiblePacket(Instant ts) {
  if (SessionEndUTC == kZeroInstant || ts > SessionEndUTC) SessionEndUTC = ts;
  // The first plausible packet replaces the creation start even when it is later: created at 100
  // with a first packet at 150, the start becomes 150.
  if (!firstPacketSeen || ts < SessionStartUTC) {
    SessionStartUTC = ts;
    firstPacketSeen = true;
  }
}

double SessionDiagnostics::CaptureSpanSeconds() const {
  if (SessionEndUTC == kZeroInstant || SessionStartUTC == kZeroInstant) return 0;
  capture::Duration d = capture::Sub(SessionEndUTC, SessionStartUTC);
  // Splitting keeps precision on large counts; for example, 2,500,000,000 ns gives 2 whole seconds
  // plus 0.5.
  std::int64_t whole = d / capture::kSecond;
  std::int64_t rest = d - whole * capture::kSecond;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

void SessionDiagnostics::AddFlowPathology(std::int64_t flowID, SNIReason reason, PathologyDetail specificDetail,
                                          const std::string& extra, SplitCause splitReason) {
  if (FlowPathology.size() >= MaxFlowPathologyEntries) return;
  FlowPathology.push_back(FlowPathologyEntry{flowID, reason, specificDetail, splitReason, extra});
}

}  // namespace commons
