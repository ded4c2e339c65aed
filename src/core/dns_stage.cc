#include "core/dns_stage.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/thread_annotations.h"
#include "core/dns_hook.h"
#include "core/dns_obs_writer.h"

namespace core {

// DNS messages on their way from one thread to the next, in order: copied into blocks of
// about kBlockBytes, each message a fixed header and then its payload, each header at a
// multiple of alignof(Entry). Blocks go back to the producer once read, so that the copies
// reuse the same few blocks. One producer (Append, Close) and one consumer (Drain).
class DnsStage::Pipe {
 public:
  struct Entry {
    capture::Instant ts;
    commons::FiveTuple ft;
    std::uint32_t payloadLen;
  };
  static_assert(std::is_trivially_copyable_v<Entry>, "entries are copied as bytes");

  Pipe() { filling_.reserve(kBlockBytes); }

  void Append(const Entry& e, std::span<const std::uint8_t> payload) {
    const std::size_t need = RoundUp(sizeof e + payload.size());
    // A payload larger than a block has a block of its own.
    if (filling_.size() + need > kBlockBytes && !filling_.empty()) HandOver();
    const std::size_t at = filling_.size();
    filling_.resize(at + need);
    std::memcpy(filling_.data() + at, &e, sizeof e);
    if (!payload.empty()) std::memcpy(filling_.data() + at + sizeof e, payload.data(), payload.size());
  }

  void Close() {
    if (!filling_.empty()) HandOver();
    full_.Close();
  }

  // Calls `f(entry, payload)` for every message, in order, until the producer has closed.
  template <typename F>
  void Drain(F&& f) {
    Block block;
    while (full_.Pop(block)) {
      for (std::size_t at = 0; at < block.size();) {
        Entry e;
        std::memcpy(&e, block.data() + at, sizeof e);
        f(e, std::span<const std::uint8_t>(block.data() + at + sizeof e, e.payloadLen));
        at += RoundUp(sizeof e + e.payloadLen);
      }
      block.clear();
      // A block that grew for one large payload goes; the producer reserves a block of the
      // usual size in its place.
      if (block.capacity() > kBlockBytes) Block().swap(block);
      spare_.TryPush(block);  // at most kQueuedBlocks wait to be reused; the rest go
      block = Block();
    }
  }

 private:
  using Block = std::vector<std::uint8_t>;
  static constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
  static constexpr std::size_t kQueuedBlocks = 8;

  static constexpr std::size_t RoundUp(std::size_t n) {
    return (n + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
  }

  void HandOver() {
    Block next;
    spare_.TryPop(next);
    if (next.capacity() == 0) next.reserve(kBlockBytes);
    full_.Push(std::move(filling_));
    filling_ = std::move(next);
  }

  Block filling_;  // the producer's
  base::BoundedQueue<Block> full_{kQueuedBlocks};
  base::BoundedQueue<Block> spare_{kQueuedBlocks};  // read blocks, back to the producer
};

DnsStage::DnsStage(DnsObsWriter& writer)
    : writer_(writer),
      matchCounters_(commons::NewSessionDiagnostics(capture::kZeroInstant)),
      rowCounters_(commons::NewSessionDiagnostics(capture::kZeroInstant)),
      collector_(commons::NewDNSObsCollector(true, &matchCounters_)),
      offered_(std::make_unique<Pipe>()),
      accepted_(std::make_unique<Pipe>()) {
  matching_ = base::StageThread("flowsift-dns", [this] {
    const DnsSink sink{nullptr, collector_.get(), nullptr, &matchCounters_};
    offered_->Drain([&](const Pipe::Entry& e, std::span<const std::uint8_t> payload) {
      if (MatchDnsMessage(sink, payload, e.ft)) accepted_->Append(e, payload);
    });
    accepted_->Close();
    // The tracker's window goes with the stage's last packet, not with the run's end.
    collector_.reset();
  });
  writing_ = base::StageThread("flowsift-dnsrow", [this] {
    const DnsSink sink{&writer_, nullptr, nullptr, &rowCounters_};
    accepted_->Drain([&](const Pipe::Entry& e, std::span<const std::uint8_t> payload) {
      RecordDnsAnswers(sink, payload, e.ts, e.ft);
    });
  });
}

DnsStage::~DnsStage() {
  if (!matching_.Started()) return;
  EndOfInput();
  matching_.Join();
  writing_.Join();
}

void DnsStage::Offer(capture::Packet& packet, const commons::FiveTuple& ft) {
  const capture::UDPLayer& udp = packet.GetLayers().udp;
  if (!udp.present) return;
  offered_->Append(Pipe::Entry{packet.Timestamp(), ft, static_cast<std::uint32_t>(udp.payload.size())}, udp.payload);
}

void DnsStage::EndOfInput() {
  if (ended_) return;
  ended_ = true;
  offered_->Close();
}

void DnsStage::Join(commons::SessionDiagnostics& diag) {
  EndOfInput();
  matching_.Join();
  writing_.Join();
  for (const commons::SessionDiagnostics* c : {&matchCounters_, &rowCounters_}) {
    diag.DnsAnswersAccepted += c->DnsAnswersAccepted;
    diag.DnsAnswersRejectedQR += c->DnsAnswersRejectedQR;
    diag.DnsAnswersRejectedSource += c->DnsAnswersRejectedSource;
    diag.DnsAnswersRejectedTxnid += c->DnsAnswersRejectedTxnid;
  }
}

}  // namespace core
