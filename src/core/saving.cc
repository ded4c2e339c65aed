#include "core/saving.h"

#include <pthread.h>

#include <utility>

namespace core {

namespace {

// Packet rows are the bulk of the output: each is formatted straight into a batch of
// encoded records on the stack and handed on in one piece, so a row costs no heap
// allocation and no per-cell quoting test (decimal and time cells never need quotes).
template <typename Sink>
void EncodePacketRows(std::span<const commons::Flow> flows, Sink&& sink) {
  constexpr std::size_t kBatch = 16384;
  char buf[kBatch];
  std::size_t n = 0;
  for (const commons::Flow& f : flows) {
    for (const commons::PacketInfo& p : f.Packets) {
      if (kBatch - n < commons::SavePacket::kMaxRecord) {
        sink(buf, n);
        n = 0;
      }
      n = static_cast<std::size_t>(
          commons::SavePacket{f.FlowID, p.PacketLength, p.Timestamp, p.Direction}.Format(buf + n) - buf);
    }
  }
  if (n > 0) sink(buf, n);
}

std::vector<commons::SaveFlow> FlowRows(std::span<const commons::Flow> flows, std::span<const commons::FlowStats> stats,
                                        std::span<const std::optional<commons::TlsFingerprints>> fingerprints) {
  std::vector<commons::SaveFlow> rows;
  rows.reserve(flows.size());
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const commons::Flow& f = flows[i];
    commons::SaveFlow r;
    r.FlowId = f.FlowID;
    r.FiveTuple = &f.FiveTuple;
    r.StartTime = f.StartTime;
    r.EndTime = f.EndTime;
    r.SNI = f.SNI.str();
    r.ALPN = f.ALPN.str();
    r.Reason = commons::Text(f.Reason);
    r.ImplausibleTsSkipped = f.ImplausibleTsSkipped;
    r.Dns = f.DnsNames.get();
    r.Stats = i < stats.size() ? &stats[i] : nullptr;
    r.Fingerprints = i < fingerprints.size() ? &fingerprints[i] : nullptr;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::size_t PacketCount(std::span<const commons::Flow> flows) {
  std::size_t n = 0;
  for (const commons::Flow& f : flows) n += f.Packets.size();
  return n;
}

// Jobs with more packet rows than this are written straight from their records when their
// turn comes instead of being encoded ahead: a long flow's early save can hold millions of
// rows, whose text would briefly double the memory the job already holds.
constexpr std::size_t kEncodeAheadRows = 1 << 16;

}  // namespace

// The rows of one save job, encoded ahead of writing; whether a header goes in front of
// them is left to the writing step, which alone knows whether a file has had its first row.
struct Saver::Encoded {
  std::string packet_rows;  // one packets row per record of every flow, flow order
  std::string flow_rows;    // one merged-flows row per flow, when the job saves flow data
};

namespace {

using FormattedJob = Saver::Encoded;

FormattedJob FormatJob(const SaveJob& job) {
  FormattedJob out;
  EncodePacketRows(job.Flows, [&](const char* p, std::size_t n) { out.packet_rows.append(p, n); });
  if (job.SaveFlowData) {
    commons::CsvWriter w(&out.flow_rows);
    for (const commons::SaveFlow& row : FlowRows(job.Flows, job.Stats, job.Fingerprints)) row.WriteTo(w);
    w.Flush();
  }
  return out;
}

void WriteFormattedJob(const FormattedJob& job, commons::CsvOutput& flows_out, commons::CsvOutput& packets_out) {
  packets_out.WriteRecords(job.packet_rows);
  flows_out.WriteRecords(job.flow_rows);
}

}  // namespace

void Save(std::span<const commons::Flow> flows, bool save_flow_data, commons::CsvOutput& flows_out,
          commons::CsvOutput& packets_out, std::span<const commons::FlowStats> stats,
          std::span<const std::optional<commons::TlsFingerprints>> fingerprints) {
  EncodePacketRows(flows, [&](const char* p, std::size_t n) { packets_out.WriteRecords(std::string_view(p, n)); });
  if (save_flow_data) {
    for (const commons::SaveFlow& row : FlowRows(flows, stats, fingerprints)) flows_out.WriteRow(row);
  }
}

Saver::Saver(base::BoundedQueue<SaveJob>& jobs, commons::CsvWriter& flows_writer, commons::CsvWriter& packets_writer,
             std::size_t threads, commons::FlowColumnGroups groups)
    : jobs_(jobs),
      threads_count_(threads == 0 ? 1 : threads),
      flow_columns_(commons::MergedFlowsColumns(groups)),
      flows_(flows_writer, flow_columns_),
      packets_(packets_writer, commons::PacketsSchema) {
  threads_.reserve(threads_count_);
  for (std::size_t i = 0; i < threads_count_; ++i) threads_.emplace_back("flowsift-saver", [this] { Run(); });
}

Saver::~Saver() { Join(); }

void Saver::Join() {
  for (base::StageThread& t : threads_) t.Join();
  threads_.clear();
}

void Saver::Run() {
  for (;;) {
    SaveJob job;
    std::uint64_t seq;
    {
      base::MutexLock lock(take_mu_);
      if (!jobs_.Pop(job)) return;
      seq = taken_++;
    }
    const bool ahead = PacketCount(job.Flows) <= kEncodeAheadRows;
    std::unique_ptr<Encoded> rows;
    if (ahead) {
      rows = std::make_unique<Encoded>(FormatJob(job));
      job = SaveJob{};  // release the packet lists here, not on the main thread
    }
    {
      base::MutexLock lock(write_mu_);
      if (ahead) {
        // A few texts wait for their turn; beyond that, this thread waits with its own.
        while (seq != written_ && waiting_.size() >= threads_count_) lock.Wait(turn_);
        if (seq != written_) {
          waiting_.emplace(seq, std::move(rows));
          continue;
        }
      } else {
        while (seq != written_) lock.Wait(turn_);
      }
    }
    // This thread has the turn until it counts the job written: it alone writes.
    for (;;) {
      if (rows) {
        WriteFormattedJob(*rows, flows_, packets_);
        rows.reset();
      } else {
        Save(job.Flows, job.SaveFlowData, flows_, packets_, job.Stats, job.Fingerprints);
        job = SaveJob{};
      }
      base::MutexLock lock(write_mu_);
      ++written_;
      auto next = waiting_.find(written_);
      if (next == waiting_.end()) break;
      rows = std::move(next->second);
      waiting_.erase(next);
    }
    turn_.notify_all();
  }
}

}  // namespace core
