// The benchmark's switches for the speed-ups: each name turns off its speed-up alone, and a
// name that is no speed-up is refused, so that a typo cannot measure nothing.
#include "cli/speedups.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Each name is tried alone on a copy of the same all-on settings, and then all six together. The
// lambdas define what "off" means for each field: copier_above raised to the largest size_t,
// sweep_threads down to 1, and each flag false.
TEST(Speedups, EachNameTurnsOffItsSpeedupAlone) {
  const core::Concurrency on = core::Concurrency::ForMachine(8);
  // With only one sweep thread, "parallel-sweep" would already read as off before any change, and
  // the first check in the loop could not tell.
  ASSERT_GT(on.sweep_threads, 1u);
  struct Case {
    const char* name;
    bool (*is_off)(const core::Concurrency&);
  } cases[] = {
      {"copier", [](const core::Concurrency& c) { return c.copier_above == std::numeric_limits<std::size_t>::max(); }},
      {"dns-stage", [](const core::Concurrency& c) { return !c.dns_stage; }},
      {"parallel-sweep", [](const core::Concurrency& c) { return c.sweep_threads == 1; }},
      {"page-touching", [](const core::Concurrency& c) { return !c.page_touching; }},
      {"slot-array-ahead", [](const core::Concurrency& c) { return !c.slot_array_ahead; }},
      {"mapped-input", [](const core::Concurrency& c) { return !c.mapped_input; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.is_off(on));
    // Each name works on its own copy, so every case starts from the state `on` had and no earlier
    // name leaks into it.
    core::Concurrency got = on;
    // An empty return means the list was accepted. A refusal returns a reason text instead, as the
    // last test shows.
    EXPECT_EQ(cli::TurnOffSpeedups(c.name, got), "");
    EXPECT_TRUE(c.is_off(got));
    // Cases are told apart by address, so every other switch is checked to stay on while this one
    // is off.
    for (const auto& other : cases) {
      if (&other != &c) {
        EXPECT_FALSE(other.is_off(got)) << other.name;
      }
    }
  }
  // The full list is comma-separated with no spaces. The refusal test shows that a space or an
  // empty item would make it fail.
  core::Concurrency all = on;
  EXPECT_EQ(cli::TurnOffSpeedups("copier,dns-stage,parallel-sweep,page-touching,"
                                 "slot-array-ahead,mapped-input",
                                 all),
            "");
  for (const auto& c : cases) EXPECT_TRUE(c.is_off(all)) << c.name;
}

TEST(Speedups, UnsetOrEmptyChangesNothing) {
  for (const char* list : {static_cast<const char*>(nullptr), ""}) {
    core::Concurrency c = core::Concurrency::ForMachine(8);
    EXPECT_EQ(cli::TurnOffSpeedups(list, c), "");
    EXPECT_TRUE(c.dns_stage && c.page_touching && c.slot_array_ahead);
    EXPECT_GT(c.sweep_threads, 1u);
  }
}

TEST(Speedups, UnknownNameIsRefused) {
  for (const char* list : {"copire", "copier,", ",copier", "copier,,dns-stage", "Copier", "copier dns-stage"}) {
    SCOPED_TRACE(list);
    core::Concurrency c;
    const std::string why = cli::TurnOffSpeedups(list, c);
    EXPECT_EQ(why.rfind("FLOWSIFT_SPEEDUPS_OFF: no speed-up is called \"", 0), 0u) << why;
    EXPECT_NE(why.find("known: copier, "), std::string::npos) << why;
  }
}

}  // namespace
