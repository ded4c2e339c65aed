#include "core/driver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/thread_annotations.h"
#include "capture/packet.h"
#include "capture/packet_batch.h"
#include "capture/read_interrupt.h"
#include "commons/dns_names.h"
#include "commons/dns_obs.h"
#include "commons/fresh_blocks.h"
#include "commons/output_rows.h"
#include "commons/ts_sanity.h"
#include "core/capture_input.h"
#include "core/clean_up.h"
#include "core/context.h"
#include "core/diagnostics.h"
#include "core/dns_hook.h"
#include "core/dns_obs_writer.h"
#include "core/dns_stage.h"
#include "core/flow_columns_table.h"
#include "core/flow_step.h"
#include "core/logger.h"
#include "core/output_paths.h"
#include "core/run_notes.h"
#include "core/saving.h"
#include "core/stop_signals.h"

namespace core {

namespace {

constexpr std::size_t kMainQueuePackets = 8192;
constexpr std::size_t kSaveQueueJobs = 512;
constexpr std::size_t kPrefetchAhead = 4;
constexpr std::size_t kSpentBatches = 8;
constexpr std::size_t kCopyJobs = 4;

// The flows go on, each with a fresh list: the saver never reads a list the main thread still
// appends to.
std::vector<commons::Flow> take_for_early_save(const std::vector<commons::Flow*>& flows) {
  std::vector<commons::Flow> out;
  out.reserve(flows.size());
  for (commons::Flow* f : flows) out.push_back(commons::TakeForEarlySave(*f));
  return out;
}

// Finished flows are no longer needed by the main thread: their records move into the job.
std::vector<commons::Flow> take_finished_flows(std::span<commons::FlowPtr> flows) {
  std::vector<commons::Flow> out;
  out.reserve(flows.size());
  for (auto& f : flows) out.push_back(std::move(*f));
  return out;
}

void add_to_saved_flows_mp(SavedIds& saved_ids, const std::vector<commons::Flow>& copies) {
  for (const auto& f : copies) saved_ids.insert(f.FlowID);
}

// A write past the file-size limit (ulimit -f) or to a pipe whose reader has gone fails with
// EFBIG or EPIPE and is reported like a full disk, instead of the signal ending the process
// with the other outputs cut short and the diagnostics' temporary file left. The dispositions
// the process had come back when the run ends.
class OutputSignalsIgnored {
 public:
  OutputSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &ignore, &previous_[i]);
  }
  ~OutputSignalsIgnored() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  OutputSignalsIgnored(const OutputSignalsIgnored&) = delete;
  OutputSignalsIgnored& operator=(const OutputSignalsIgnored&) = delete;

 private:
  static constexpr int kSignals[] = {SIGXFSZ, SIGPIPE};
  struct sigaction previous_[std::size(kSignals)];
};

// One run's objects and its phases, in the order Drive calls them: start-up (capture, run
// context, relay, outputs, saver), the main loop, the final clean-up, and writing out. Every
// phase runs on the main thread, which alone touches the run context, the flow table, the
// finished flows and the written ids. The threads the run starts, what each owns and how it
// ends: core/pipeline.h (and docs/layout.md).
class Run final : public commons::PayloadFence {
 public:
  // The main thread's role: Drive takes it, and the state only the main thread touches is
  // guarded by it.
  base::ThreadRole& MainThread() RETURN_CAPABILITY(main_) { return main_; }

  // From here until the run is destroyed, running out of memory is reported with the packets
  // this run has taken.
  Run(const std::string& pcap_file_path, OutputFiles::Paths out, const RunSettings& settings)
      : pcap_path_(pcap_file_path), out_(std::move(out)), settings_(settings) {
    ExitOnOutOfMemory(&packets_taken_);
  }
  ~Run() { ExitOnOutOfMemory(nullptr); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Start-up. A failure here is fatal: it is logged and the process ends with status 1.
  void OpenCapture() REQUIRES(main_);
  // Returns false when a stop signal came while an output FIFO waited for its reader: nothing
  // has been touched, and the run ends by the signal.
  bool CheckOutputs(StopSignals& signals) REQUIRES(main_);
  void StartRelay() REQUIRES(main_);
  void InstallRunContext() REQUIRES(main_);
  void CreateCsvOutputs() REQUIRES(main_);
  void StartSaver() REQUIRES(main_);

  void MainLoop() REQUIRES(main_);
  void FinishFlows() REQUIRES(main_);
  // Closes and writes every output; returns the process status. After a stop signal the run
  // is incomplete: no diagnostics document is written, and the interrupt is logged.
  int WriteOutputs(StopSignals& signals) REQUIRES(main_);
  // Logs that a stop signal ended the run.
  void LogInterrupted() const;

  // Any thread: the capture ends where the reader is, also when it waits on a stalled pipe.
  // The packets already read still go through the whole run.
  void EndInput() { interrupt_.Trigger(); }

 private:
  void HandOverFinished() REQUIRES(main_);
  void HandOverFinished(std::span<commons::FlowPtr> flows) REQUIRES(main_);
  void WriteEarly(commons::Instant t) REQUIRES(main_);
  // The optional column groups of the flows CSV the settings ask for.
  commons::FlowColumnGroups FlowColumns() const { return {settings_.flow_stats, settings_.tls_fingerprints}; }

  base::ThreadRole main_;
  const std::string& pcap_path_;
  const OutputFiles::Paths out_;
  const RunSettings settings_;

  // Packets the main loop has taken, for the out-of-memory and interrupt lines; written by the
  // main thread only, read by whichever thread runs out of memory.
  std::atomic<std::uint64_t> packets_taken_{0};

  // Capture input (standard input is never closed) and packet source.
  bool from_stdin_ = false;
  int in_fd_ = STDIN_FILENO;
  capture::ReadInterrupt interrupt_;  // outlives the source, which watches it
  std::unique_ptr<capture::PacketSource> source_;

  // Main packet queue and the relay thread that fills it. Packets travel in the reader's
  // batches, which own the slabs their bytes lie in: a batch is handed on whole, from the
  // reader to the relay (which adds the packets' keys) to the main thread, and back, so no
  // packet record is moved between threads and no packet holds a reference count.
  struct KeyedBatch {
    capture::PacketBatch batch;
    std::vector<PacketKey> keys;  // keys[i] == KeyOfPacket(batch.packets[i])
  };
  base::BoundedQueue<KeyedBatch> packetChan_{kMainQueuePackets / capture::PacketSource::kBatchPackets};
  base::StageThread relay_;
  // Batches the main loop is done with go back to the relay (Spend, from the main thread or
  // the copier), which empties them and gives them back to the reader: dropping a batch
  // releases its references on the reader's slabs, counters the reader's core writes too, and
  // the main thread is the run's bottleneck. At most kSpentBatches wait here; the thread that
  // spends a batch beyond that drops it itself.
  base::BoundedQueue<KeyedBatch> spent_{kSpentBatches};
  void Spend(KeyedBatch&& keyed);

  // The kept payloads of a batch's packets are copied into their flows' blocks on the copier
  // thread, while the main thread goes on with the next batch: the main loop lists the copies
  // (pending_), and at the batch's end hands them over with the batch, whose bytes they are
  // copied from; the copier makes them and spends the batch. Kept payloads are read only by a
  // clean-up and by a split, and each first settles every copy through the run's payload fence
  // (SettleCopies), which hands out the proof they need.
  struct CopyJob {
    commons::PayloadCopies copies;
    KeyedBatch batch;
  };
  void StartCopier() REQUIRES(main_);
  // Main thread (the run's payload fence): makes the listed copies of the current batch and
  // waits for the copier's.
  void SettleCopies() override NO_THREAD_SAFETY_ANALYSIS;  // the main thread's, as its caller's fence
  commons::PayloadCopies pending_ GUARDED_BY(main_);       // the main thread's
  base::BoundedQueue<CopyJob> copyChan_{kCopyJobs};
  base::StageThread copier_;
  // Copy jobs sent and not yet acknowledged (the main thread's); the copier acknowledges each
  // job it has made. The main thread counts off every acknowledgement that has come before it
  // sends a job, when at most kCopyJobs jobs wait and one is being made: with the one it sends,
  // at most kCopyJobs + 2 acknowledgements are ever outstanding, and the copier never waits
  // to acknowledge.
  std::uint64_t copy_jobs_open_ GUARDED_BY(main_) = 0;
  base::BoundedQueue<char> copied_{kCopyJobs + 2};

  // Run context and flow state. The context refers to the DNS writer and tracker held here.
  RunContext ctx_ GUARDED_BY(main_);
  std::unique_ptr<DnsObsWriter> dnsObs_;
  std::unique_ptr<commons::DNSObsCollector> dnsCollector_;
  std::unique_ptr<commons::DnsNameLinks> dnsNames_;
  // The data of the live flows' optional columns, when the flows CSV has any.
  std::unique_ptr<FlowColumnsTable> flowColumns_;
  // The DNS hook on its own thread, fed by the relay; null when the main thread runs the hook.
  std::unique_ptr<DnsStage> dnsStage_;
  FlowTable mp_ GUARDED_BY(main_);
  std::vector<commons::FlowPtr> final_flows_ GUARDED_BY(main_);
  std::int64_t flow_id_ GUARDED_BY(main_) = 0;
  SavedIds saved_ids_ GUARDED_BY(main_);

  // Output files from the start-up check until their writers take them over.
  OutputFiles outputs_;

  // CSV outputs and the saver, which owns the writers until joined.
  std::unique_ptr<commons::CsvWriter> packets_writer_;
  std::unique_ptr<commons::CsvWriter> flows_writer_;
  base::BoundedQueue<SaveJob> saveChan_{kSaveQueueJobs};
  std::optional<Saver> saver_;

  commons::Instant last_timestamp_ GUARDED_BY(main_) = commons::kZeroInstant;
  std::uint64_t with_five_tuple_ = 0;  // packets ProcessPacket accepted
};

void Run::OpenCapture() {
  from_stdin_ = pcap_path_ == "-";
  if (from_stdin_ && settings_.standard_input_closed) {
    LogFatal("Failed to read PCAP file:read /dev/stdin: standard input is closed");
  }
  if (!from_stdin_) {
    in_fd_ = ::open(pcap_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd_ < 0) {
      LogFatal("Failed to open PCAP file:" + commons::OsErrorText("open", pcap_path_, errno));
    }
  }
  std::string open_error;
  source_ = openPacketSource(in_fd_, open_error, from_stdin_ ? "/dev/stdin" : pcap_path_, &interrupt_,
                             settings_.concurrency.mapped_input);
  if (!source_) LogFatal("Failed to read PCAP file:" + open_error);
}

bool Run::CheckOutputs(StopSignals& signals) {
  // Truncating an output that is the capture, another output or a capture given by mistake
  // would destroy it: the outputs are opened and compared first, and emptied only then.
  if (std::string stop = outputs_.Open(in_fd_, pcap_path_, out_); !stop.empty()) LogFatal(stop);
  bool stopped = false;
  if (std::string stop = outputs_.AwaitReaders(&signals, stopped); !stop.empty()) LogFatal(stop);
  if (stopped) return false;
  // A diagnostics document stands only beside the outputs of the run that wrote it whole: the
  // previous run's goes before this run empties any output, so a run that is killed or fails
  // part-way leaves none. Behind a symbolic link the link stays and its file is emptied. One
  // that cannot go stops the run with every output as it was.
  struct stat st;
  if (::lstat(out_.diagnostics.c_str(), &st) == 0) {
    const char* op = nullptr;
    if (S_ISREG(st.st_mode)) {
      if (::unlink(out_.diagnostics.c_str()) != 0 && errno != ENOENT) op = "remove";
    } else if (S_ISLNK(st.st_mode) && ::stat(out_.diagnostics.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::truncate(out_.diagnostics.c_str(), 0) != 0) op = "truncate";
    }
    if (op != nullptr) {
      const int err = errno;
      outputs_.Abandon();
      LogFatal("Failed to remove stale diagnostics:" + commons::OsErrorText(op, out_.diagnostics, err));
    }
  }
  OutputFiles::Csv failed;
  std::string error;
  if (!outputs_.Truncate(failed, error)) {
    static const char* const kNames[] = {"dns_obs.csv", "packets.csv", "flows.csv"};
    LogFatal(std::string("Failed to open ") + kNames[failed] + ":" + error);
  }
  return true;
}

void Run::StartRelay() {
  // Capture reader's queue -> main packet queue, closed at the end of input.
  // The relay also decodes each packet and works out its flow key: both depend only on the
  // packet's own bytes and link type, and each packet belongs to one thread at a time, so this
  // takes that work off the main thread without sharing anything.
  relay_ = base::StageThread("flowsift-relay", [this] {
    capture::PacketBatch batch;
    while (source_->PopBatch(batch)) {
      // A spent batch gives its slabs back to the reader and its key vector to this batch.
      KeyedBatch keyed;
      if (spent_.TryPop(keyed)) {
        source_->Recycle(std::move(keyed.batch));
        keyed.keys.clear();
      }
      keyed.batch = std::move(batch);
      keyed.keys.reserve(keyed.batch.size());
      for (capture::Packet& p : keyed.batch.packets) {
        const PacketKey& key = keyed.keys.emplace_back(KeyOfPacket(p));
        if (dnsStage_ != nullptr && key.ok && GoesToDnsHook(key.five_tuple)) dnsStage_->Offer(p, key.five_tuple);
      }
      packetChan_.Push(std::move(keyed));
    }
    if (dnsStage_ != nullptr) dnsStage_->EndOfInput();
    packetChan_.Close();
  });
}

void Run::InstallRunContext() {
  ctx_.MIN_FLOW_PACKETS = settings_.min_flow_packets;
  ctx_.MIN_FLOW_DURATION = settings_.min_flow_duration;
  ctx_.quicVersions = settings_.all_quic_versions ? commons::QuicVersions::kAll : commons::QuicVersions::kVersion1;
  ctx_.epochFloor = settings_.epoch_floor;
  ctx_.writeEarlyAt = settings_.write_early_at;
  ctx_.futureCeiling = settings_.future_ceiling != capture::kZeroInstant ? settings_.future_ceiling
                                                                         : commons::FutureCeilingForNow(NowInstant());

  // DNS observations writer, and the query tracker with strict matching. When flows are named
  // from DNS answers, an answer must be noted before the next packet's flow is looked at, so the
  // main thread runs the hook; otherwise the hook runs on its own thread, fed by the relay.
  dnsObs_ = std::make_unique<DnsObsWriter>(outputs_.TakeWriter(OutputFiles::kDnsObs));
  if (settings_.dns_names || !settings_.concurrency.dns_stage) {
    ctx_.dnsObsWriter = dnsObs_.get();
    dnsCollector_ = commons::NewDNSObsCollector(true, &ctx_.sessionDiag);
    ctx_.dnsCollector = dnsCollector_.get();
  } else {
    dnsStage_ = std::make_unique<DnsStage>(*dnsObs_);
  }
  if (settings_.dns_names) {
    dnsNames_ = std::make_unique<commons::DnsNameLinks>(ctx_.futureCeiling);
    ctx_.dnsNames = dnsNames_.get();
  }
  ctx_.examineHelpers = settings_.concurrency.examine_helpers;
  ctx_.sweepThreads = settings_.concurrency.sweep_threads;
  mp_.SetSlotsAhead(settings_.concurrency.slot_array_ahead);
  commons::SetFreshBlockHelpers(settings_.concurrency.page_touching);

  if (settings_.flow_stats || settings_.tls_fingerprints) {
    flowColumns_ = std::make_unique<FlowColumnsTable>(FlowColumns());
    ctx_.flowColumns = flowColumns_.get();
  }

  // Most named flows leave an entry in the carry map; growing a small map step by step
  // rehashes it many times.
  ctx_.sniCarryMap.reserve(1 << 16);
}

void Run::CreateCsvOutputs() {
  // The files checked and emptied at start-up are the ones written.
  packets_writer_ = outputs_.TakeWriter(OutputFiles::kPackets);
  flows_writer_ = outputs_.TakeWriter(OutputFiles::kFlows);
}

void Run::StartSaver() {
  saver_.emplace(saveChan_, *flows_writer_, *packets_writer_, settings_.concurrency.savers, FlowColumns());
}

void Run::HandOverFinished() {
  HandOverFinished(final_flows_);
  final_flows_.clear();
}

void Run::HandOverFinished(std::span<commons::FlowPtr> flows) {
  SaveJob job;
  if (flowColumns_ != nullptr) {
    // The data go with the flow into its job; the slot serves a later flow.
    if (flowColumns_->KeepsStats()) job.Stats.reserve(flows.size());
    if (flowColumns_->KeepsFingerprints()) job.Fingerprints.reserve(flows.size());
    for (const commons::FlowPtr& f : flows) {
      if (flowColumns_->KeepsStats()) job.Stats.push_back(flowColumns_->Stats(f->ColumnsSlot));
      if (flowColumns_->KeepsFingerprints()) job.Fingerprints.push_back(flowColumns_->Fingerprints(f->ColumnsSlot));
      flowColumns_->Release(f->ColumnsSlot);
    }
  }
  job.Flows = take_finished_flows(flows);
  job.SaveFlowData = true;
  saveChan_.Push(std::move(job));
}

void Run::WriteEarly(commons::Instant t) {
  if (dnsNames_ != nullptr) dnsNames_->Forget(t);
  // A clean-up now that would close no flow, write none early and remove no key changes no
  // output (packing the payloads of open flows only frees memory), yet on a capture of millions
  // of short flows it is a pass over all of them: with no split, no full list and no key
  // without flows since the last one, it is left out while no flow can have idled out.
  const FlowTable::CleanUpDue& due = mp_.cleanup_due();
  if (settings_.skip_idle_clean_ups && !due.needed && t <= capture::Add(due.earliest_start, core::TIME_BUFFER)) return;
  // The flows it finishes go to the saver in jobs of the usual size, not as one job after it:
  // one job of millions of flows is written by one saver while the main thread waits, and
  // holds every finished flow until then. Consecutive jobs write the same rows in the same
  // order as one. While the clean-up runs they go as soon as there are enough, unless it
  // writes packets early: those rows must come first, and they are known only at its end.
  const bool writes_early = due.full_list;
  // Called back by the clean-up, on this thread.
  const std::function<void()> hand_over = [&]() REQUIRES(main_) {
    if (final_flows_.size() > settings_.hand_over_above) HandOverFinished();
  };
  std::vector<commons::Flow*> long_flows =
      CleanUp(ctx_, t, mp_, false, final_flows_, saved_ids_, writes_early ? std::function<void()>() : hand_over);
  SaveJob job;
  job.Flows = take_for_early_save(long_flows);
  add_to_saved_flows_mp(saved_ids_, job.Flows);
  saveChan_.Push(std::move(job));
  if (writes_early) {
    // The same jobs the hand-over during the clean-up would have made; the rest waits as usual.
    const std::size_t size = settings_.hand_over_above + 1;
    std::size_t from = 0;
    for (; final_flows_.size() - from >= size; from += size) {
      HandOverFinished(std::span<commons::FlowPtr>(final_flows_).subspan(from, size));
    }
    final_flows_.erase(final_flows_.begin(), final_flows_.begin() + static_cast<std::ptrdiff_t>(from));
  }
}

void Run::Spend(KeyedBatch&& keyed) {
  spent_.TryPush(keyed);  // a batch that finds the queue full is dropped here
}

void Run::StartCopier() {
  copier_ = base::StageThread("flowsift-copy", [this] {
    CopyJob job;
    while (copyChan_.Pop(job)) {
      job.copies.MakeAll();
      Spend(std::move(job.batch));
      job = CopyJob();
      copied_.Push(1);
    }
  });
}

void Run::SettleCopies() {
  pending_.MakeAll();
  for (char ack; copy_jobs_open_ > 0 && copied_.Pop(ack);) --copy_jobs_open_;
}

void Run::MainLoop() {
  std::int64_t index = 0;
  KeyedBatch keyed;
  StartCopier();
  ctx_.pendingCopies = &pending_;
  ctx_.payloadFence = this;
  while (packetChan_.Pop(keyed)) {
    std::vector<capture::Packet>& packets = keyed.batch.packets;
    const std::vector<PacketKey>& keys = keyed.keys;
    const std::size_t n = packets.size();
    packets_taken_.store(packets_taken_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      // The reader filled these bytes on another core: ask for the headers of a packet a few
      // places ahead so that they are near by the time it is looked at.
      if (i + kPrefetchAhead < n) {
        const std::uint8_t* bytes = packets[i + kPrefetchAhead].Data().data();
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 64);
      }
      if (i + 2 * kPrefetchAhead < n && keys[i + 2 * kPrefetchAhead].ok)
        mp_.PrefetchSlot(keys[i + 2 * kPrefetchAhead].hash);
      // The records themselves were written on the relay's core too.
      if (i + 4 * kPrefetchAhead < n) {
        const char* rec = reinterpret_cast<const char*>(&packets[i + 4 * kPrefetchAhead]);
        for (std::size_t at = 0; at < sizeof(capture::Packet); at += 64) __builtin_prefetch(rec + at);
        __builtin_prefetch(&keys[i + 4 * kPrefetchAhead]);
      }
      capture::Packet& packet = packets[i];
      if (ProcessPacket(ctx_, packet, keys[i], mp_, flow_id_)) {
        ++index;
        // At the latest plausible capture time: a packet the run left out as implausible (a
        // stamp years ahead, or before the floor) steers no flow's closing. Before the first
        // plausible packet that is the zero instant, at which no flow idles out.
        if (index % settings_.clean_up_every == 0) WriteEarly(ctx_.sessionDiag.SessionEndUTC);
      }
      if (final_flows_.size() > settings_.hand_over_above) HandOverFinished();
      last_timestamp_ = packet.Timestamp();
    }
    // Few bytes (see Concurrency::copier_above): copied here.
    if (pending_.bytes() <= settings_.concurrency.copier_above) {
      pending_.MakeAll();
      Spend(std::move(keyed));
    } else {
      // The acknowledgements that have come are counted off first, so that the copier never
      // waits to acknowledge.
      for (char ack; copy_jobs_open_ > 0 && copied_.TryPop(ack);) --copy_jobs_open_;
      copyChan_.Push(CopyJob{std::move(pending_), std::move(keyed)});
      ++copy_jobs_open_;
      pending_ = commons::PayloadCopies();
    }
    keyed = KeyedBatch();
  }
  SettleCopies();
  ctx_.pendingCopies = nullptr;
  ctx_.payloadFence = &ctx_.madeAtOnce;
  copyChan_.Close();
  copier_.Join();
  with_five_tuple_ = static_cast<std::uint64_t>(index);
}

void Run::FinishFlows() {
  // Every flow finishes here; they go to the saver in jobs of the usual size while the rest
  // are still resolved, so that writing overlaps the final clean-up. Consecutive jobs of
  // finished flows write the same rows in the same order as one large job.
  CleanUp(ctx_, last_timestamp_, mp_, true, final_flows_, saved_ids_, [&]() REQUIRES(main_) {
    if (final_flows_.size() > settings_.hand_over_above) HandOverFinished();
  });
  HandOverFinished();
  saveChan_.Close();
  // Every flow has been handed over; while the saver writes the last rows, release the run's
  // large lookup structures here rather than one node at a time after it.
  ctx_.dnsCollector = nullptr;
  ctx_.dnsNames = nullptr;
  dnsNames_.reset();
  SniCarryMap().swap(ctx_.sniCarryMap);
  ctx_.quicCids = QuicCidIndex();
  SavedIds().swap(saved_ids_);
  mp_ = FlowTable();
  ctx_.flowColumns = nullptr;
  flowColumns_.reset();
  dnsCollector_.reset();
  saver_->Join();
  relay_.Join();
  // The helpers that touch fresh memory ahead of use are the run's too.
  commons::StopFreshBlockHelpers();
  if (dnsStage_ != nullptr) {
    dnsStage_->Join(ctx_.sessionDiag);
    dnsStage_.reset();
  }
}

int Run::WriteOutputs(StopSignals& signals) {
  int status = 0;
  ctx_.sessionDiag.PcapRecordsRead = source_->RecordsRead();
  if (std::string e = dnsObs_->Close(); !e.empty()) {
    LogLine("dns_obs.csv close: " + e);
    status = 1;
  }
  if (std::string e = flows_writer_->Close(); !e.empty()) {
    LogLine("flows.csv write: " + e);
    status = 1;
  }
  if (std::string e = packets_writer_->Close(); !e.empty()) {
    LogLine("packets.csv write: " + e);
    status = 1;
  }
  // A diagnostics document beside the CSVs marks a complete run: it comes last, and putting it
  // in place settles the run, so that a stop signal cannot come between the two.
  if (signals.received() == 0) {
    // The path was checked at start-up, but a link on it may lead elsewhere now: the document
    // replaces nothing the start-up check would have refused.
    bool refused = false;
    const DiagnosticsGuard guard = [&](const DiagnosticsTarget& target, const FileIdentity& file,
                                       const FileIdentity& temporary) {
      std::string stop = outputs_.CheckDiagnosticsTarget(target, file, temporary);
      refused = !stop.empty();
      return stop;
    };
    if (std::string e = WriteDiagnostics(&ctx_.sessionDiag, out_.diagnostics, &signals, guard); !e.empty()) {
      LogLine(refused ? e : "diagnostics write: " + e);
      status = 1;
    }
  }
  // The outputs hold what was read before the capture failed; the run still did not see it all.
  if (const std::string& why = source_->ReadFailure(); !why.empty()) {
    LogLine("capture read: " + why + " after " + std::to_string(source_->RecordsRead()) + " records");
    status = 1;
  }
  // After this a stop signal no longer changes how the run ended.
  const bool complete = signals.Settle();
  // An interrupt ends the input wherever the reader stands; its own line says so.
  const std::string cut_short = complete ? CutShortLine(source_->ReadCutShort(), source_->RecordsRead()) : "";
  if (!cut_short.empty()) LogLine(cut_short);
  // The ceiling the run set itself is told to the second: its fraction says nothing.
  const capture::Instant ceiling = settings_.future_ceiling != capture::kZeroInstant
                                       ? ctx_.futureCeiling
                                       : ctx_.futureCeiling - ctx_.futureCeiling % capture::kSecond;
  const std::string left_out = LeftOutLine(ctx_.sessionDiag.SkippedImplausibleTs, ctx_.leftOutAfterCeiling,
                                           with_five_tuple_, ctx_.epochFloor, ceiling);
  if (!left_out.empty()) LogLine(left_out);
  for (const auto& [link_type, records] : ctx_.undecodedLinkTypes) LogLine(UndecodedLinkTypeLine(link_type, records));
  if (!complete) LogInterrupted();
  source_.reset();
  if (!from_stdin_) ::close(in_fd_);
  return status;
}

void Run::LogInterrupted() const {
  LogLine("interrupted after " + std::to_string(packets_taken_.load(std::memory_order_relaxed)) + " packets");
}

}  // namespace

int Drive(const std::string& pcap_file_path, const std::string& flow_save_path, const std::string& packets_save_path,
          const std::string& dns_obs_save_path, const std::string& diagnostics_save_path, const RunSettings& settings) {
  const OutputSignalsIgnored output_signals;
  Run run(pcap_file_path, {flow_save_path, packets_save_path, dns_obs_save_path, diagnostics_save_path}, settings);
  const base::RoleScope main_thread(run.MainThread());
  // While the capture is opened (standard input may keep it waiting for its first bytes), a
  // stop signal ends the process at once: nothing has been touched yet. From here on, the
  // first one ends the capture where it is instead; this comes before the first thread.
  run.OpenCapture();
  StopSignals signals([&run] { run.EndInput(); });
  // Waiting for the reader of an output FIFO, the first signal ends the run before any output
  // is touched.
  if (!run.CheckOutputs(signals)) {
    run.LogInterrupted();
    signals.Finish();  // ends the process by the signal
    return 1;
  }
  run.InstallRunContext();
  run.StartRelay();
  run.CreateCsvOutputs();
  run.StartSaver();
  run.MainLoop();
  run.FinishFlows();
  const int status = run.WriteOutputs(signals);
  // An interrupted run ends here by its signal. A complete one keeps the stop signals blocked:
  // one that comes before the process exits no longer changes its status.
  signals.Finish();
  return status;
}

}  // namespace core
