// The clean-up's key sort: against std::stable_sort on ranges that need one, two and several
// radix passes, with equal keys (which must keep their order), negative keys and the extremes
// of the key type.
#include "core/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

struct Item {
  std::int64_t key;
  std::size_t seq;  // place before sorting: shows whether equal keys kept their order
  bool operator==(const Item&) const = default;
};

TEST(StableRadixSort, AgreesWithAStableComparisonSort) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::size_t n;
    std::int64_t lo, hi;  // keys drawn from [lo, hi]
  } cases[] = {
      {"few: the comparison path", 50, 0, 20},
      {"just past the comparison path", 65, 1000, 1003},
      {"one radix digit, many equal keys", 5000, 7, 300},
      {"two digits", 20000, 1 << 20, (1 << 20) + 3'000'000},
      {"three digits: ids far apart", 20000, 0, std::int64_t{1} << 30},
      {"negative and positive", 10000, -5'000'000, 5'000'000},
      {"the whole key range", 10000, kMin, kMax},
      {"all equal", 1000, 42, 42},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uniform_int_distribution<std::int64_t> pick(c.lo, c.hi);
    std::vector<Item> items;
    for (std::size_t i = 0; i < c.n; ++i) items.push_back({pick(rng), i});
    items.front().key = c.lo;  // the extremes are in, whatever was drawn
    items.back().key = c.hi;
    std::vector<Item> want = items;
    std::stable_sort(want.begin(), want.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    core::StableRadixSort(items, [](const Item& it) { return it.key; });
    EXPECT_EQ(items, want);
  }
}

}  // namespace
