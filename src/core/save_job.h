// What the main thread hands a saver.
#pragma once

#include <optional>
#include <vector>

#include "commons/flow.h"
#include "commons/flow_stats.h"
#include "commons/tls_fingerprints.h"

namespace core {

// One unit of work for the saver: flow copies in the order their rows are written.
struct SaveJob {
  std::vector<commons::Flow> Flows;
  bool SaveFlowData = false;  // false: packet rows only; true: packet rows, then flow rows
  // With flow rows, when the flows CSV has the totals' columns: Stats[i] are the totals of
  // Flows[i]. Empty otherwise.
  std::vector<commons::FlowStats> Stats;
  // Likewise, when it has the fingerprints' columns: those of Flows[i]'s own ClientHello.
  std::vector<std::optional<commons::TlsFingerprints>> Fingerprints;
};

}  // namespace core
