#include "core/driver.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "capture/bounded_queue.h"
#include "core/capture_input.h"
#include "core/dns_obs_writer.h"
#include "commons/dns_obs.h"
#include "capture/packet.h"
#include "commons/savingMethods.h"
#include "commons/ts_sanity.h"
#include "core/context.h"
#include "core/diagnostics.h"
#include "core/flowGatherer.h"
#include "core/logger.h"
#include "core/saving.h"


namespace core {

namespace {

std::int64_t clean_up_every = kCleanUpEvery;
std::size_t hand_over_above = kHandOverAbove;

constexpr std::size_t kMainQueuePackets = 8192;
constexpr std::size_t kSaveQueueJobs = 512;
// Packets moved per lock between the threads; small against the queue bounds.
constexpr std::size_t kRelayBatch = 256;
constexpr std::size_t kPrefetchAhead = 4;

// Threads that encode save jobs side by side; one would fall behind the final clean-up.
std::size_t SaverThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw >= 8 ? 4 : hw >= 4 ? 2 : 1;
}

std::vector<commons::Flow> get_copy_of_flows(const std::vector<commons::Flow*>& flows) {
  std::vector<commons::Flow> out;
  out.reserve(flows.size());
  for (const commons::Flow* f : flows) out.push_back(*f);
  return out;
}

// Finished flows are no longer needed by the main thread: their records move into the job.
std::vector<commons::Flow> take_finished_flows(std::vector<commons::FlowPtr>& flows) {
  std::vector<commons::Flow> out;
  out.reserve(flows.size());
  for (auto& f : flows) out.push_back(std::move(*f));
  return out;
}

void add_to_saved_flows_mp(SavedIds& saved_ids, const std::vector<commons::Flow>& copies) {
  for (const auto& f : copies) saved_ids.insert(f.FlowID);
}

void remove_from_saved_flow_mp(SavedIds& saved_ids, const std::vector<commons::Flow>& copies) {
  for (const auto& f : copies) saved_ids.erase(f.FlowID);
}

}  // namespace

void SetDriveLimitsForTesting(std::int64_t every, std::size_t above) {
  clean_up_every = every > 0 ? every : kCleanUpEvery;
  hand_over_above = above;
}

int Drive(const std::string& pcap_file_path, const std::string& flow_save_path,
          const std::string& packets_save_path, const std::string& dns_obs_save_path,
          const std::string& diagnostics_save_path) {
  // 1. Capture input; standard input is never closed.
  const bool from_stdin = pcap_file_path == "-";
  int in_fd = STDIN_FILENO;
  if (!from_stdin) {
    in_fd = ::open(pcap_file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) {
      LogFatal("Failed to open PCAP file:" + commons::OsErrorText("open", pcap_file_path, errno));
    }
  }

  // 2. Packet source.
  std::string open_error;
  std::unique_ptr<capture::PacketSource> source = openPacketSource(in_fd, open_error, from_stdin ? "/dev/stdin" : pcap_file_path);
  if (!source) LogFatal("Failed to read PCAP file:" + open_error);

  // 3. Relay: capture reader's queue -> main packet queue, closed at the end of input.
  // The relay also decodes each packet and works out its flow key: both depend only on the
  // packet's own bytes and link type, and each packet belongs to one thread at a time, so this
  // takes that work off the main thread without sharing anything.
  // Packets travel in whole batches: the main thread takes over the relay's vector instead of
  // moving every packet record through the queue's ring and out again.
  capture::BoundedQueue<std::vector<KeyedPacket>> packetChan(kMainQueuePackets / kRelayBatch);
  std::thread relay([&] {
    pthread_setname_np(pthread_self(), "flowsift-relay");
    std::vector<capture::Packet> batch;
    batch.reserve(kRelayBatch);
    while (source->PopBatch(batch, kRelayBatch)) {
      std::vector<KeyedPacket> keyed;
      keyed.reserve(batch.size());
      for (capture::Packet& p : batch) {
        KeyedPacket& kp = keyed.emplace_back();
        kp.packet = std::move(p);
        kp.key = KeyOfPacket(kp.packet);
      }
      batch.clear();
      packetChan.Push(std::move(keyed));
    }
    packetChan.Close();
  });

  // 4. Diagnostics record and the timestamp ceiling.
  commons::SessionDiagnostics sessionDiagnostics = commons::NewSessionDiagnostics(commons::kZeroInstant);
  commons::SetFutureCeilingForNow(NowInstant());
  SetSessionDiagnostics(&sessionDiagnostics);

  // 5. DNS observations writer.
  std::string error;
  std::unique_ptr<DnsObsWriter> dnsObs = NewDnsObsWriter(dns_obs_save_path, error);
  if (!dnsObs) LogFatal("Failed to open dns_obs.csv:" + error);
  SetDnsObsWriter(dnsObs.get());

  // 6. DNS query tracker: strict matching.
  auto dnsCollectorObj = commons::NewDNSObsCollector(true, &sessionDiagnostics);
  SetDnsCollector(dnsCollectorObj.get());

  // 7. Flow state of the run.
  FlowTable mp;
  std::vector<commons::FlowPtr> final_flows;
  std::int64_t flow_id = 0;
  SavedIds saved_ids;
  SniCarryMap sniCarryMap;
  // Most named flows leave an entry; growing a small map step by step rehashes it many times.
  sniCarryMap.reserve(1 << 16);
  SetSniCarryMap(&sniCarryMap);

  // 8. The packets CSV, then the merged-flows CSV. A file that cannot be created would lose
  // every row of the run, so it stops the run here like the DNS observations file.
  std::unique_ptr<commons::CsvWriter> packets_writer = commons::CsvWriter::Create(packets_save_path, error);
  if (!packets_writer) LogFatal("Failed to open packets.csv:" + error);
  std::unique_ptr<commons::CsvWriter> flows_writer = commons::CsvWriter::Create(flow_save_path, error);
  if (!flows_writer) LogFatal("Failed to open flows.csv:" + error);
  bool flows_first_write = true, packets_first_write = true;

  // 9. Saver: the writers and header flags are its own until it has been joined.
  capture::BoundedQueue<commons::SaveJob> saveChan(kSaveQueueJobs);
  Saver saver(saveChan, *flows_writer, *packets_writer, flows_first_write, packets_first_write, SaverThreads());

  const auto hand_over_finished = [&] {
    commons::SaveJob job;
    job.Flows = take_finished_flows(final_flows);
    job.SaveFlowData = true;
    remove_from_saved_flow_mp(saved_ids, job.Flows);
    final_flows.clear();
    saveChan.Push(std::move(job));
  };

  // Main loop.
  std::int64_t index = 0;
  commons::Instant last_timestamp = commons::kZeroInstant;
  std::vector<KeyedPacket> batch;
  while (packetChan.Pop(batch)) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // The reader filled these bytes on another core: ask for the headers of a packet a few
      // places ahead so that they are near by the time it is looked at.
      if (i + kPrefetchAhead < batch.size()) {
        const KeyedPacket& ahead = batch[i + kPrefetchAhead];
        const std::uint8_t* bytes = ahead.packet.Data().data();
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 64);
        // Its flow-table slot was asked for earlier (below); by now the newest flow stored
        // there can be asked for too.
        if (ahead.key.ok) mp.PrefetchFlow(ahead.key.hash);
      }
      if (i + 2 * kPrefetchAhead < batch.size() && batch[i + 2 * kPrefetchAhead].key.ok)
        mp.PrefetchSlot(batch[i + 2 * kPrefetchAhead].key.hash);
      capture::Packet& packet = batch[i].packet;
      if (ProcessPacket(packet, batch[i].key, mp, flow_id)) {
        ++index;
        if (index % clean_up_every == 0) {
          std::vector<commons::Flow*> long_flows =
              CleanUp(packet.Timestamp(), mp, false, final_flows, saved_ids, sniCarryMap);
          commons::SaveJob job;
          job.Flows = get_copy_of_flows(long_flows);
          // The copies keep the packets gathered so far; the flows go on in new lists so
          // that the saver never reads a list the main thread still appends to.
          for (commons::Flow* f : long_flows) f->Packets = std::make_shared<commons::PacketList>();
          add_to_saved_flows_mp(saved_ids, job.Flows);
          saveChan.Push(std::move(job));
        }
      }
      if (final_flows.size() > hand_over_above) hand_over_finished();
      last_timestamp = packet.Timestamp();
    }
    batch.clear();
  }

  // Shutdown. Every flow finishes here; they go to the saver in jobs of the usual size while
  // the rest are still resolved, so that writing overlaps the final clean-up. Consecutive
  // jobs of finished flows write the same rows in the same order as one large job.
  CleanUp(last_timestamp, mp, true, final_flows, saved_ids, sniCarryMap, [&] {
    if (final_flows.size() > hand_over_above) hand_over_finished();
  });
  hand_over_finished();
  saveChan.Close();
  // Every flow has been handed over; while the saver writes the last rows, release the run's
  // large lookup structures here rather than one node at a time after it.
  SetSniCarryMap(nullptr);
  SetDnsCollector(nullptr);
  SniCarryMap().swap(sniCarryMap);
  SavedIds().swap(saved_ids);
  mp = FlowTable();
  dnsCollectorObj.reset();
  saver.Join();
  relay.join();

  int status = 0;
  sessionDiagnostics.PcapRecordsRead = source->RecordsRead();
  if (std::string e = dnsObs->Close(); !e.empty()) {
    LogLine("dns_obs.csv close: " + e);
    status = 1;
  }
  if (std::string e = WriteDiagnostics(&sessionDiagnostics, diagnostics_save_path); !e.empty()) {
    LogLine("diagnostics write: " + e);
    status = 1;
  }
  if (std::string e = flows_writer->Close(); !e.empty()) {
    LogLine("flows.csv write: " + e);
    status = 1;
  }
  if (std::string e = packets_writer->Close(); !e.empty()) {
    LogLine("packets.csv write: " + e);
    status = 1;
  }
  source.reset();
  if (!from_stdin) ::close(in_fd);

  // The run's objects end here; leave no reference to them installed (the carry map and the
  // DNS tracker were uninstalled when they were released).
  SetSessionDiagnostics(nullptr);
  SetDnsObsWriter(nullptr);
  return status;
}

}  // namespace core
