// The state of one run: what the per-packet step, the clean-up and the resolution read and
// fill. The run owns it and hands it down by reference; nothing of it outlives the run, so a
// second run in the same process starts from nothing.
//
// Threads: the main thread alone, from start-up to the end of the run; no lock guards any of
// it, and no other stage of core/pipeline.h sees it. The settings are written before the first
// thread of the run starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "capture/instant.h"
#include "commons/flow.h"
#include "commons/key_hasher.h"
#include "commons/session_diagnostics.h"
#include "core/examine_ahead.h"
#include "core/quic_cid_index.h"

namespace commons {
class DNSObsCollector;
class DnsNameLinks;
}  // namespace commons

namespace core {

// Defaults of the run's settings: the clean-up's minimum filters (--min-flow-packets,
// --min-flow-duration-seconds), the plausibility floor (--timestamp-floor), and how many
// packets a flow holds before they are written early.
inline constexpr std::int64_t kDefaultMinFlowPackets = 3;
inline constexpr capture::Duration kDefaultMinFlowDuration = 0;
// Capture times at or before this instant (2020-01-01T00:00:00Z) are implausible unless the
// run sets another floor: older captures are mostly clocks that were never set.
inline constexpr capture::Instant kDefaultEpochFloor = capture::FromUnix(1577836800, 0);
inline constexpr std::int64_t PACKET_BATCH_WRITE_SIZE = 8000;
// How long a flow stays open after its last packet, and how far a packet may lie outside a
// flow's span and still join it.
inline constexpr capture::Duration TIME_BUFFER = 300 * capture::kSecond;

class DnsObsWriter;
class FlowColumnsTable;

// How a run spreads its work over threads, and which of its speed-ups (what only buys speed) it uses.
// Filled in once from the machine (ForMachine) when the settings are made; tests set each field,
// and the pipeline benchmark turns speed-ups off through the environment (cli/speedups.cc) to
// measure what each one pays. No field changes any output.
struct Concurrency {
  // Threads that encode save jobs side by side; one would fall behind the final clean-up.
  std::size_t savers = 1;
  // Threads that sweep a large table side by side, the main thread included (1: it alone).
  std::size_t sweep_threads = 1;
  // Threads that examine closed flows ahead of a clean-up's finishing pass (0: none).
  std::size_t examine_helpers = 0;
  // Bytes of kept payload in a batch of packets above which the copier thread copies them:
  // below, the hand-over costs more than the copies (a batch of DNS messages, say), and the main
  // thread makes them itself. SIZE_MAX: no copier thread.
  std::size_t copier_above = std::size_t{64} << 10;
  // The DNS hook runs on threads of its own, fed by the relay (unless flows are named from DNS
  // answers, when the main thread must run it); false: on the main thread.
  bool dns_stage = true;
  // A regular capture file is read through mapped windows instead of read().
  bool mapped_input = true;
  // Fresh memory blocks have their pages touched ahead of use by helper threads.
  bool page_touching = true;
  // The flow table's next slot array is made ready on a thread of its own ahead of growth.
  bool slot_array_ahead = true;

  // The settings for a machine of `cores` processors.
  static Concurrency ForMachine(std::size_t cores);
};

// Five-tuple -> what the last named flow of that five-tuple left behind. Never cleared.
using SniCarryMap = std::unordered_map<commons::FiveTuple, commons::SNIInfo, commons::FiveTupleHash>;
// Ids of the flows in the table whose packets were partly written by a packets-only job.
using SavedIds = std::unordered_set<std::int64_t>;

struct RunContext {
  // Settings, fixed before the first packet: the clean-up's minimum filters, and the bounds of
  // plausible capture times: after the floor, up to the ceiling (zero: none).
  std::int64_t MIN_FLOW_PACKETS = core::kDefaultMinFlowPackets;
  capture::Duration MIN_FLOW_DURATION = core::kDefaultMinFlowDuration;
  capture::Instant epochFloor = core::kDefaultEpochFloor;
  capture::Instant futureCeiling = capture::kZeroInstant;
  // The QUIC versions whose client Initials name UDP flows.
  commons::QuicVersions quicVersions = commons::QuicVersions::kVersion1;
  // Packets in a flow's current list at which a clean-up has them written early.
  std::int64_t writeEarlyAt = core::PACKET_BATCH_WRITE_SIZE;
  // Threads that examine closed flows ahead of a clean-up's finishing pass (0: none), and that
  // sweep a large table side by side, the main thread included.
  std::size_t examineHelpers = 0;
  std::size_t sweepThreads = 1;

  // The diagnostics record the run writes out at its end.
  commons::SessionDiagnostics sessionDiag = commons::NewSessionDiagnostics(capture::kZeroInstant);
  // Of the packets left out for their capture time, those after the ceiling: the end-of-run
  // line names the option that moves the bound the packets missed.
  std::uint64_t leftOutAfterCeiling = 0;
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
  // The data of the live flows' optional columns (totals, fingerprints), when the flows CSV has
  // any of those columns; null otherwise. Owned by the run.
  FlowColumnsTable* flowColumns = nullptr;

  // Where kept payloads are copied: the list their copies go to while the run leaves them to
  // another thread (null: made at once), and the fence that settles them, which the clean-up
  // and a split, the readers of payloads, pass first.
  commons::PayloadCopies* pendingCopies = nullptr;
  commons::PayloadFence* payloadFence = &madeAtOnce;
  commons::CopiesMadeAtOnce madeAtOnce;

  // Names left by finished and split flows for the later flows of their five-tuples.
  SniCarryMap sniCarryMap;
  // Connection IDs of named QUIC flows, for later flows seen only through short headers.
  QuicCidIndex quicCids;
};

}  // namespace core
