#include "core/pipeline.h"

#include <algorithm>

#include "core/context.h"

namespace core {

Concurrency Concurrency::ForMachine(std::size_t cores) {
  Concurrency c;
  // The savers and the sweep take a core each beside the main thread, reader and relay; on a
  // small machine more would only take turns with them.
  c.savers = cores >= 8 ? 4 : cores >= 4 ? 2 : 1;
  c.sweep_threads = c.savers;
  // The saver keeps a core busy writing while the clean-up resolves: none on two cores or fewer.
  c.examine_helpers = cores <= 2 ? 0 : std::min<std::size_t>(cores - 2, 8);
  return c;
}

}  // namespace core
