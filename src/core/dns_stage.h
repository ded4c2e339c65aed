// The DNS hook off the main thread: the relay hands the stage the DNS packets as it keys them;
// one thread of the stage notes the queries and matches the responses, another writes the
// answers of the accepted ones, each in packet order, while the main thread goes on with the
// flows.
//
// The relay passes every packet the main loop takes, in the same order, and the main loop
// takes every packet the reader delivers (also after a stop signal), so the stage sees exactly
// the DNS packets the main thread's hook would, and in the same order: the rows and counters
// are the same. It is used only while no flow is named from DNS answers: those must be noted
// before the next packet's flow is looked at, which only the main thread can do.
//
// Threads: Offer and EndOfInput belong to one producer (the relay); Join to one other thread
// (the main thread), after EndOfInput. The tracker and the refusal counters belong to the
// matching thread, the writer and the accepted-answer count to the writing thread, until Join
// returns. Packets are copied out of their batches, so a batch goes back to the reader without
// waiting for the stage.
#pragma once

#include <memory>

#include "base/stage.h"
#include "capture/packet.h"
#include "commons/dns_obs.h"
#include "commons/five_tuple.h"
#include "commons/session_diagnostics.h"

namespace core {

class DnsObsWriter;

class DnsStage {
 public:
  // Starts the stage's threads, which write to `writer` (with a strict query tracker of their
  // own) until Join.
  explicit DnsStage(DnsObsWriter& writer);
  ~DnsStage();
  DnsStage(const DnsStage&) = delete;
  DnsStage& operator=(const DnsStage&) = delete;

  // A packet for the hook (see GoesToDnsHook), with its five-tuple in the sender's orientation.
  void Offer(capture::Packet& packet, const commons::FiveTuple& ft);
  // No packet comes after the last one offered.
  void EndOfInput();
  // Waits until every offered packet is through, then adds the DNS counters to `diag`.
  void Join(commons::SessionDiagnostics& diag);

 private:
  class Pipe;

  DnsObsWriter& writer_;
  commons::SessionDiagnostics matchCounters_;  // the matching thread's until Join
  commons::SessionDiagnostics rowCounters_;    // the writing thread's until Join
  std::unique_ptr<commons::DNSObsCollector> collector_;
  std::unique_ptr<Pipe> offered_;   // relay -> matching thread
  std::unique_ptr<Pipe> accepted_;  // matching thread -> writing thread
  bool ended_ = false;              // the producer's
  base::StageThread matching_;
  base::StageThread writing_;
};

}  // namespace core
