// The state of one run: what the per-packet step, the clean-up and the resolution read and
// fill. The run owns it and hands it down by reference; nothing of it outlives the run, so a
// second run in the same process starts from nothing.
//
// Threads: the main thread alone, from start-up to the end of the run; no lock guards any of
// it. The reader, relay, saver, copier and DNS stage threads never see it: the relay works out
// packets' keys from their own bytes, the saver reads only the flow records a save job carries,
// the copier only the copies it is handed, and the DNS stage has a writer, tracker and counters
// of its own (added to the diagnostics when it ends). The clean-up's helper threads
// (ExamineAhead) read flows' own packet records, never this. The settings are written before
// the first thread of the run starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "capture/instant.h"
#include "commons/constants.h"
#include "commons/flow.h"
#include "commons/key_hasher.h"
#include "commons/ts_sanity.h"
#include "core/examine_ahead.h"
#include "core/quic_cid_index.h"

namespace commons {
class DNSObsCollector;
class DnsNameLinks;
}

namespace core {

class DnsObsWriter;

// Five-tuple -> what the last named flow of that five-tuple left behind. Never cleared.
using SniCarryMap = std::unordered_map<commons::FiveTuple, commons::SNIInfo, commons::FiveTupleHash>;
// Ids of the flows in the table whose packets were partly written by a packets-only job.
using SavedIds = std::unordered_set<std::int64_t>;

struct RunContext {
  // Settings, fixed before the first packet: the clean-up's minimum filters, and the bounds of
  // plausible capture times: after the floor, up to the ceiling (zero: none).
  std::int64_t MIN_FLOW_PACKETS = commons::kDefaultMinFlowPackets;
  capture::Duration MIN_FLOW_DURATION = commons::kDefaultMinFlowDuration;
  capture::Instant epochFloor = commons::kDefaultEpochFloor;
  capture::Instant futureCeiling = capture::kZeroInstant;
  // The QUIC versions whose client Initials name UDP flows.
  commons::QuicVersions quicVersions = commons::QuicVersions::kVersion1;
  // Packets in a flow's current list at which a clean-up has them written early.
  std::int64_t writeEarlyAt = commons::PACKET_BATCH_WRITE_SIZE;
  // Threads that examine closed flows ahead of a clean-up's finishing pass (0: none).
  std::size_t examineHelpers = ExamineHelpersForThisMachine();

  // The diagnostics record the run writes out at its end.
  commons::SessionDiagnostics sessionDiag = commons::NewSessionDiagnostics(capture::kZeroInstant);
  // Records of link types the decoder does not read, by link type (they count among the
  // packets without a five-tuple too); told on standard error at the end of the run.
  std::map<std::uint32_t, std::uint64_t> undecodedLinkTypes;
  // The DNS observations writer and query tracker of the main thread's DNS hook; the hook does
  // nothing without a writer (as when the DNS stage runs it on its own thread), and matches no
  // response without a tracker. Owned by the run.
  DnsObsWriter* dnsObsWriter = nullptr;
  commons::DNSObsCollector* dnsCollector = nullptr;
  // The answers that name flows, when flows are named from DNS answers; null otherwise.
  commons::DnsNameLinks* dnsNames = nullptr;

  // Makes sure every kept payload holds its bytes: the run may leave the copies to another
  // thread, and the clean-up and a split, which read payloads, call this first. Empty when every
  // copy is made at once.
  std::function<void()> settleCopies;

  // Names left by finished and split flows for the later flows of their five-tuples.
  SniCarryMap sniCarryMap;
  // Connection IDs of named QUIC flows, for later flows seen only through short headers.
  QuicCidIndex quicCids;
};

}  // namespace core
