/*
 * Switches off the speed-ups named in a comma-separated list by looking each name up in kSpeedups
 * and calling that entry's function on the given core::Concurrency. Each function sets one field
 * to the value that turns its speed-up off.
 */
#include "cli/speedups.h"

#include <cstddef>
#include <limits>
#include <string_view>

namespace cli {

namespace {

struct Speedup {
  std::string_view name;
  void (*off)(core::Concurrency&);
};

// The table's order is the order in which the error text lists the known names.
constexpr Speedup kSpeedups[] = {
    {"copier", [](core::Concurrency& c) { c.copier_above = std::numeric_limits<std::size_t>::max(); }},
    {"dns-stage", [](core::Concurrency& c) { c.dns_stage = false; }},
    {"parallel-sweep", [](core::Concurrency& c) { c.sweep_threads = 1; }},
    {"page-touching", [](core::Concurrency& c) { c.page_touching = false; }},
    {"slot-array-ahead", [](core::Concurrency& c) { c.slot_array_ahead = false; }},
    {"mapped-input", [](core::Concurrency& c) { c.mapped_input = false; }},
};

}  // namespace

std::string TurnOffSpeedups(const char* list, core::Concurrency& c) {
  if (list == nullptr || *list == '\0') return {};
  // Every name between commas must be a speed-up: an empty one too is a slip.
  for (std::string_view rest = list;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    const Speedup* found = nullptr;
    for (const Speedup& p : kSpeedups) {
      if (p.name == name) found = &p;
    }
    // The first unknown name ends the walk with an error, but the speed-ups named before it have
    // already been switched off in c.
    if (found == nullptr) {
      std::string known;
      for (const Speedup& p : kSpeedups) known += std::string(known.empty() ? "" : ", ") + std::string(p.name);
      return std::string(kSpeedupsOffVariable) + ": no speed-up is called \"" + std::string(name) +
             "\" (known: " + known + ")";
    }
    found->off(c);
    // A trailing comma leaves an empty last name, which the lookup above refuses: "copier," fails
    // on "".
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return {};
}

}  // namespace cli
