// One whole run: capture in, three CSVs and the diagnostics JSON out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/stage.h"
#include "capture/instant.h"
#include "core/context.h"

namespace core {

// Run-loop limits, fixed in the product.
inline constexpr std::int64_t kCleanUpEvery = 8'000'000;  // accepted packets between clean-ups
inline constexpr std::size_t kHandOverAbove = 1000;       // finished flows held before a save job

// What the command line, or a test, sets for one run.
struct RunSettings {
  // The clean-up's minimum filters.
  std::int64_t min_flow_packets = core::kDefaultMinFlowPackets;
  capture::Duration min_flow_duration = core::kDefaultMinFlowDuration;
  // Name QUIC flows from the client Initials of version 2 and the IETF drafts 23 to 34 too.
  bool all_quic_versions = false;
  // Fill the DNS cells of the merged-flows rows from the DNS answers each flow's client received.
  bool dns_names = false;
  // Append the per-direction totals of each flow (packets, IP and payload bytes, TCP flags) and
  // its five-tuple's parts and duration to the merged-flows rows.
  bool flow_stats = false;
  // Append the JA3 and JA4 of each flow's own ClientHello to the merged-flows rows.
  bool tls_fingerprints = false;
  // Capture times at or before the floor, or after the ceiling, are left out as implausible.
  // An unset ceiling (kZeroInstant) is 24 hours after the run starts.
  capture::Instant epoch_floor = core::kDefaultEpochFloor;
  capture::Instant future_ceiling = capture::kZeroInstant;
  // Tests lower the run-loop limits to reach the intermediate clean-up, the early write of a
  // long flow and the hand-over of finished flows with small captures, and make every
  // intermediate clean-up run (`skip_idle_clean_ups` false) to check that leaving out one that
  // would change nothing indeed changes no output.
  std::int64_t clean_up_every = kCleanUpEvery;
  std::int64_t write_early_at = core::PACKET_BATCH_WRITE_SIZE;
  std::size_t hand_over_above = kHandOverAbove;
  bool skip_idle_clean_ups = true;
  // Threads and the speed-ups: from the machine, or set by a test.
  Concurrency concurrency = Concurrency::ForMachine(base::MachineCores());
  // Descriptor 0 was closed when the process started (and is now held on /dev/null): a
  // capture on standard input ("-") is refused.
  bool standard_input_closed = false;
};

// Runs the pipeline over the capture at `pcap_file_path` ("-" for standard input).
// Fatal start-up failures (among them an output that is the capture or another output, and an
// earlier run's diagnostics document that cannot be removed) and running out of memory are
// logged and end the process with status 1. Returns the process status for a completed run:
// 0, or 1 when an output could not be written completely (a full disk, a pipe whose reader has
// gone) or the capture failed to read after opening (each failure is logged; every other
// output is still produced, with the packets read before a read failure). A run ended by
// SIGINT, SIGTERM or SIGHUP ends the process by that signal; after a run that was not, those
// signals stay blocked in the calling thread.
int Drive(const std::string& pcap_file_path, const std::string& flow_save_path, const std::string& packets_save_path,
          const std::string& dns_obs_save_path, const std::string& diagnostics_save_path,
          const RunSettings& settings = {});

}  // namespace core
