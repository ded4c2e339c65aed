// Kept payloads of packet lists: the bytes stay intact for as long as their list lives,
// whatever happens to the other lists that share the same storage.
#include "commons/packet_list.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace commons {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Bytes Of(const PacketInfo& p) {
  auto v = p.Transport_payload.view();
  return Bytes(v.begin(), v.end());
}

void Keep(PacketList& l, const Bytes& b, PayloadCopies* copies = nullptr) {
  PacketInfo& p = l.emplace_back();
  p.Transport_payload = l.KeepPayload(b, copies);
}

// Sizes around the storage's internal steps: empty, small, full-size segments, and payloads
// big enough to need storage of their own (a jumbo frame, a reassembled 64 KiB segment).
const std::size_t kSizes[] = {0, 1, 517, 1460, 9000, 65535, 300000, 1460, 3};

TEST(PacketList, KeptPayloadsSurviveOtherListsAndMoves) {
  std::vector<PacketList> lists(40);
  // Interleaved like flows that are open at the same time, over several storage blocks.
  for (int round = 0; round < 60; ++round)
    for (std::size_t l = 0; l < lists.size(); ++l)
      Keep(lists[l], Pattern(kSizes[(round + l) % std::size(kSizes)], static_cast<std::uint8_t>(l + round)));
  // Dropping every other list frees nothing the remaining ones use.
  for (std::size_t l = 0; l < lists.size(); l += 2) lists[l] = PacketList();
  PacketList moved = std::move(lists[1]);
  for (std::size_t l = 1; l < lists.size(); l += 2) {
    const PacketList& list = l == 1 ? moved : lists[l];
    ASSERT_EQ(list.size(), 60u);
    for (int round = 0; round < 60; ++round) {
      const Bytes want = Pattern(kSizes[(round + l) % std::size(kSizes)], static_cast<std::uint8_t>(l + round));
      ASSERT_EQ(Of(list[round]), want) << "list " << l << " round " << round;
    }
  }
  EXPECT_TRUE(lists[0].empty());
}

// A payload kept with a list of copies has its room at once and its bytes only once the list is
// made, on whichever thread; the lists in between are read as usual afterwards.
TEST(PacketList, ListedCopiesFillThePayloadsWhenMade) {
  std::vector<Bytes> sources;
  for (std::size_t i = 0; i < std::size(kSizes); ++i)
    sources.push_back(Pattern(kSizes[i], static_cast<std::uint8_t>(i)));
  PacketList list;
  PayloadCopies copies;
  for (const Bytes& b : sources) Keep(list, b, &copies);
  std::size_t total = 0;
  for (const Bytes& b : sources) total += b.size();
  EXPECT_EQ(copies.bytes(), total);
  std::thread([&] { copies.MakeAll(); }).join();
  EXPECT_TRUE(copies.empty());
  EXPECT_EQ(copies.bytes(), 0u);
  for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(Of(list[i]), sources[i]) << kSizes[i];
  // Without a list the copy is made at once.
  const Bytes later = Pattern(100, 9);
  Keep(list, later);
  EXPECT_EQ(Of(list.back()), later);
}

TEST(PacketList, CompactionKeepsBytesAndLeavesOwnedPayloadsAlone) {
  PacketList a, b;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    Keep(a, Pattern(kSizes[i], 1));
    Keep(b, Pattern(kSizes[i], 2));
  }
  PacketInfo& owned = a.emplace_back();
  owned.Transport_payload = Payload::Copy(Pattern(10, 9));
  const std::uint8_t* owned_at = owned.Transport_payload.view().data();
  a.emplace_back();  // a record without payload

  a.CompactPayloads();
  b = PacketList();  // the shared storage may go now
  for (std::size_t i = 0; i < std::size(kSizes); ++i) EXPECT_EQ(Of(a[i]), Pattern(kSizes[i], 1)) << i;
  EXPECT_EQ(a[std::size(kSizes)].Transport_payload.view().data(), owned_at);
  EXPECT_TRUE(a.back().Transport_payload.empty());

  // Compacting twice, and keeping more after compacting, are both fine.
  a.CompactPayloads();
  Keep(a, Pattern(100, 3));
  EXPECT_EQ(Of(a.back()), Pattern(100, 3));
  EXPECT_EQ(Of(a[3]), Pattern(kSizes[3], 1));
}

// The first record lies in the list itself: moving a list of one record, growing it to more
// and shrinking it back must carry each record (and an owned payload) along.
TEST(PacketList, RecordInPlaceMovesGrowsAndShrinks) {
  PacketList one;
  PacketInfo& first = one.emplace_back();
  first.Timestamp = capture::Instant{7};
  first.Transport_payload = Payload::Copy(Pattern(30, 1));
  PacketList moved(std::move(one));
  EXPECT_TRUE(one.empty());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Timestamp, capture::Instant{7});
  EXPECT_EQ(Of(moved[0]), Pattern(30, 1));

  for (int i = 1; i < 9; ++i) Keep(moved, Pattern(100 + i, static_cast<std::uint8_t>(i)));
  ASSERT_EQ(moved.size(), 9u);
  EXPECT_EQ(Of(moved.front()), Pattern(30, 1));
  for (int i = 1; i < 9; ++i) EXPECT_EQ(Of(moved[i]), Pattern(100 + i, static_cast<std::uint8_t>(i))) << i;

  PacketList assigned;
  Keep(assigned, Pattern(5, 5));
  assigned = std::move(moved);
  ASSERT_EQ(assigned.size(), 9u);
  assigned.resize(1);
  EXPECT_EQ(Of(assigned.back()), Pattern(30, 1));
  assigned.resize(3);
  EXPECT_TRUE(assigned[2].Transport_payload.empty());
  assigned.clear();
  EXPECT_TRUE(assigned.empty());
}

TEST(PacketList, ListFilledOnOneThreadIsReadAndDroppedOnAnother) {
  auto list = std::make_shared<PacketList>();
  for (int i = 0; i < 200; ++i) Keep(*list, Pattern(1460, static_cast<std::uint8_t>(i)));
  PacketList other;
  Keep(other, Pattern(50, 5));  // shares the block being filled
  std::thread t([l = std::move(list)]() mutable {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Of((*l)[i]), Pattern(1460, static_cast<std::uint8_t>(i)));
    l.reset();
  });
  t.join();
  EXPECT_EQ(Of(other[0]), Pattern(50, 5));
}

}  // namespace
}  // namespace commons
