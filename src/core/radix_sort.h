// A stable sort on a signed 64-bit key, for keys that lie close together such as flow ids.
//
// Flow ids are dense, so a radix sort on the distance from the smallest key takes a few
// linear (and stable) passes where a comparison sort would take n log n: a clean-up at the end
// of a capture of many flows orders millions of keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace core {

// Orders `items` by `key(item)` (a std::int64_t); items with equal keys keep their order.
// Takes one pass per 12 bits of the range between the smallest and the largest key: two for
// up to 16M distinct ids, at most six for any range.
template <typename T, typename Key>
void StableRadixSort(std::vector<T>& items, Key key) {
  constexpr std::size_t kSmall = 64;  // below this, the counting passes cost more than they save
  if (items.size() <= kSmall) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return;
  }
  std::int64_t lo = key(items.front()), hi = lo;
  for (const T& t : items) {
    lo = std::min<std::int64_t>(lo, key(t));
    hi = std::max<std::int64_t>(hi, key(t));
  }
  // Unsigned arithmetic: the distance between any two int64 values fits in 64 bits.
  const std::uint64_t range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  constexpr int kBits = 12;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<T> buf(items.size());
  std::vector<std::size_t> count(kBuckets);
  for (int shift = 0; shift == 0 || (shift < 64 && (range >> shift) != 0); shift += kBits) {
    const auto digit = [&](const T& t) {
      return ((static_cast<std::uint64_t>(key(t)) - static_cast<std::uint64_t>(lo)) >> shift) & (kBuckets - 1);
    };
    std::fill(count.begin(), count.end(), 0);
    for (const T& t : items) ++count[digit(t)];
    std::size_t at = 0;
    for (std::size_t& c : count) at += std::exchange(c, at);
    for (const T& t : items) buf[count[digit(t)]++] = t;
    items.swap(buf);
  }
}

}  // namespace core
