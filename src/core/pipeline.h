// The run's pipeline: every thread a run starts, in the order the run starts them, with what it
// owns, where its work comes from and goes, and how it ends. The stage threads and parallel
// loops themselves are base/stage.h; the run (driver.cc) starts each stage named here and joins
// it before it returns. docs/layout.md shows the same table with the hand-offs drawn out.
//
// One kind of hand-off joins the stages: base::BoundedQueue, one producer and one consumer at a
// time, closed by the producer after its last item. Short-lived work inside a stage (the
// clean-up's sweep and examination, page touching, the next slot array) goes through
// base::ParallelLoop. Every thread blocks the stop signals; the signal thread alone takes them
// (signalfd), and the first one ends the input at the reader. No thread blocks in a call the run
// cannot end: a FIFO output is opened without waiting, again every few milliseconds until its
// reader comes or a stop signal ends the wait (stop_signals.cc).
//
// How a stage fails: an exception that leaves a stage's body (running out of memory, the thread
// limit) ends the run through the one handler the run installs (logger.h, ExitOnOutOfMemory):
// one line, every CSV cut back to its last whole row, status 1, no diagnostics document. A read
// failure of the capture is no stage failure: the reader ends the input and the run writes what
// it read, then reports it.
//
// The next speed step fits as one more stage: the flow step sharded over several workers by
// five-tuple hash (the relay already computes each packet's key and hash), each worker owning
// the flows of its shard, with finished flows merged back into flow-id order before the saver.
#pragma once

#include <cstddef>

namespace core {

struct StageSpec {
  const char* name;    // the thread's name in /proc (at most 15 characters)
  const char* starts;  // the code that starts it
  const char* owns;    // what belongs to it alone while it runs
  const char* input;   // where its work comes from
  const char* output;  // where its work goes
  const char* ends;    // how it ends, and who joins it
};

inline constexpr StageSpec kStages[] = {
    {"flowsift-signal", "core/stop_signals.cc", "the stop signals (signalfd)", "SIGINT, SIGTERM, SIGHUP",
     "the input's interrupt (capture/read_interrupt.h)", "Finish(): joined when the run has settled"},
    {"flowsift-reader", "capture/packet_source.cc", "the capture descriptor, the reader's slabs", "capture bytes",
     "packet batches: queue to the relay",
     "end of input, a read failure or the interrupt; closes its queue; joined by the source"},
    {"flowsift-gunzip", "capture/gzip_read_ahead.cc", "the inflater and its output buffers", "a gzip capture file",
     "inflated buffers: queue to the reader", "end of the compressed input; joined by the source"},
    {"flowsift-relay", "core/driver.cc", "the batches it keys, the DNS stage's input", "packet batches from the reader",
     "keyed batches: queue to the main thread; DNS packets: queue to the DNS stage",
     "the reader's queue closes; closes its outputs; joined by FinishFlows"},
    {"flowsift (main)", "the process", "the run context, the flow table, finished flows",
     "keyed batches from the relay", "save jobs: queue to the savers; copy jobs: queue to the copier",
     "the relay's queue closes; runs the final clean-up and writes the diagnostics"},
    {"flowsift-copy", "core/driver.cc", "the kept-payload copies of one batch at a time",
     "copy jobs from the main thread", "copied batches: queue back to the relay; one ack per job to the main thread",
     "its queue closes; joined at the end of the main loop"},
    {"flowsift-dns", "core/dns_stage.cc", "the DNS query tracker", "DNS packets from the relay",
     "accepted answers: queue to the DNS row writer", "its queue closes; joined by FinishFlows"},
    {"flowsift-dnsrow", "core/dns_stage.cc", "the DNS observations writer", "accepted answers",
     "rows of the DNS observations CSV", "its queue closes; joined by FinishFlows"},
    {"flowsift-saver", "core/saving.cc", "the flows and packets CSV writers (one writer at a time, in job order)",
     "save jobs from the main thread", "rows of the flows and packets CSVs", "its queue closes; joined by FinishFlows"},
    {"flowsift-sweep", "core/clean_up.cc (ParallelFor)", "a range of the flow table's slots", "the clean-up's sweep",
     "the range's closed flows, in order", "its range is swept; joined by the clean-up"},
    {"flowsift-exam", "core/examine_ahead.cc (ParallelLoop)", "the flows of the chunks it claims",
     "closed flows, in the clean-up's order", "the flows' names, read by the clean-up in turn",
     "every chunk claimed; joined by the clean-up"},
    {"flowsift-slots", "core/flow_table.cc (ParallelLoop)", "the next slot array", "the table nearing growth",
     "an empty slot array", "the array is made; joined before the table grows"},
    {"flowsift-flows, flowsift-pages", "commons/fresh_blocks.cc", "blocks being mapped and touched",
     "takers running low", "ready blocks", "stopped and joined at the end of the run (StopFreshBlockHelpers)"},
};

}  // namespace core
