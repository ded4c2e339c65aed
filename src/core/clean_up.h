// The clean-up of the flow table: idle flows close, closed flows are dropped by the minimum
// filters or finished (resolved and handed over for writing), and flows whose current packet
// list is full are handed back to be written early.
#pragma once

#include <functional>
#include <vector>

#include "commons/flow.h"
#include "core/context.h"
#include "core/flow_table.h"

namespace core {

// Closes idle flows (every flow when `final`), drops or finishes the closed ones into
// `final_flows`, and returns the open flows holding `ctx.writeEarlyAt` packets or more,
// already resolved. The returned pointers refer to flows that stay in `mp`.
// The minimum filters and the carry map are the run's (`ctx`): names are carried as a split
// carries them.
// `saved_ids` holds the ids of the flows in `mp` part of whose packets are written already:
// such a flow is never dropped nor resolved again, and its id leaves the set when the flow
// is finished.
// Flows are finished key by key, keys in the order of their oldest flows, and each key's flows
// oldest first.
// `on_finished` (when set) is called after each flow is appended to `final_flows`; it may take
// the flows gathered so far away (to save them while the rest are still being resolved). Flows
// are appended in the same order either way. The flows returned for an early write are known
// only at the end: a caller that writes finished flows from `on_finished` does so only when no
// flow can be returned (the table's cleanup_due().full_list is clear), since the early rows go
// first.
std::vector<commons::Flow*> CleanUp(RunContext& ctx, commons::Instant current_timestamp, FlowTable& mp, bool final,
                                    std::vector<commons::FlowPtr>& final_flows, SavedIds& saved_ids,
                                    const std::function<void()>& on_finished = {});

}  // namespace core
