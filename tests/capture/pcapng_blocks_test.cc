// pcapng blocks and options that are shorter than their fields say: a block too short for
// its fixed fields is stepped over uncounted, data that runs past its block is not
// delivered, an option that runs past its block ends the options, and every field and
// option value reads in the section's byte order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "capture/instant.h"
#include "capture_helpers.h"

namespace {

using capturetest::Open;
using capturetest::PcapngWriter;
using capturetest::ReadAll;
using testsupport::Bytes;

constexpr std::int64_t kSec = 1'000'000'000;

Bytes Filled(std::size_t n, std::uint8_t v = 0) { return Bytes(n, v); }

// The fixed fields of an enhanced packet block (little-endian, time 0), then `data` bytes.
Bytes EnhancedBody(std::uint32_t ifid, std::uint32_t caplen, std::size_t data) {
  Bytes b;
  testsupport::PutU32LE(b, ifid);
  testsupport::PutU32LE(b, 0);
  testsupport::PutU32LE(b, 0);
  testsupport::PutU32LE(b, caplen);
  testsupport::PutU32LE(b, caplen);
  b.resize(b.size() + data, 0xAB);
  return b;
}

TEST(PcapngBlocks, ShortBlocksAndOverrunningData) {
  struct Case {
    const char* intent;
    std::function<void(PcapngWriter&)> blocks;  // after a section and interface 0 (link type 1)
    std::vector<std::uint32_t> delivered;       // capture lengths, in order
    std::uint64_t records;
  };
  const Case cases[] = {
      {"an enhanced packet block one byte short of its fixed fields is stepped over uncounted",
       [](PcapngWriter& w) { w.Block(6, Filled(19)); },
       {},
       0},
      {"its fixed fields exactly and no data: an empty packet",
       [](PcapngWriter& w) { w.Block(6, EnhancedBody(0, 0, 0)); },
       {0},
       1},
      {"data that fills the block exactly is delivered",
       [](PcapngWriter& w) { w.Block(6, EnhancedBody(0, 5, 5)); },
       {5},
       1},
      {"a captured length one byte past the block is counted, not delivered",
       [](PcapngWriter& w) { w.Block(6, EnhancedBody(0, 6, 5)); },
       {},
       1},
      {"an obsolete packet block one byte short of its fixed fields is stepped over uncounted",
       [](PcapngWriter& w) { w.Block(2, Filled(19)); },
       {},
       0},
      {"a simple packet block without its length field is stepped over uncounted",
       [](PcapngWriter& w) { w.Block(3, Filled(3)); },
       {},
       0},
      {"a simple packet block's data is cut to what the block holds",
       [](PcapngWriter& w) {
         w.Block(3, {10, 0, 0, 0, 1, 2, 3});
       },
       {3},
       1},
      {"an interface block too short for its fields takes an id, unusable",
       [](PcapngWriter& w) {
         w.Block(1, Filled(7));
         w.Enhanced(1, 1, Filled(4));
         w.Interface(101).Enhanced(2, 1, Filled(8));
       },
       {8},
       2},
  };
  for (const Case& c : cases) {
    PcapngWriter w;
    w.Section().Interface(1);
    c.blocks(w);
    w.Enhanced(0, 1, Filled(60, 0x77));  // reading goes on in step after the case's blocks
    auto o = Open(w.bytes());
    ASSERT_NE(o.source, nullptr) << c.intent << ": " << o.error;
    const auto p = ReadAll(*o.source);
    std::vector<std::uint32_t> lengths;
    for (const auto& packet : p) lengths.push_back(static_cast<std::uint32_t>(packet.CaptureLength()));
    std::vector<std::uint32_t> want = c.delivered;
    want.push_back(60);
    EXPECT_EQ(lengths, want) << c.intent;
    EXPECT_EQ(o.source->RecordsRead(), c.records + 1) << c.intent;
    EXPECT_EQ(o.source->ReadFailure(), "") << c.intent;
    if (!p.empty()) {
      EXPECT_EQ(p.back().Data()[0], 0x77) << c.intent;
    }
  }
}

// A section header too short for its version fields cannot be read: the whole section is refused.
TEST(PcapngBlocks, SectionHeaderShorterThanItsFields) {
  Bytes body;
  testsupport::PutU32LE(body, 0x1A2B3C4D);
  testsupport::PutU16LE(body, 1);
  testsupport::PutU16LE(body, 0);
  body.resize(15, 0xFF);  // one byte short of the section length
  Bytes later = PcapngWriter().Section().Interface(1).Enhanced(0, 1, Filled(60)).bytes();
  const Bytes shortSection = PcapngWriter().Block(0x0A0D0D0A, body).bytes();
  later.insert(later.end(), shortSection.begin(), shortSection.end());
  auto o = Open(later);
  ASSERT_NE(o.source, nullptr) << o.error;
  EXPECT_EQ(ReadAll(*o.source).size(), 1u);
  EXPECT_EQ(o.source->ReadFailure(), "pcapng: block of type 0xa0d0d0a has a total length of 27 bytes");
}

TEST(PcapngBlocks, InterfaceOptionsInBothByteOrdersAndCutShort) {
  // Little-endian raw interface bodies: link type 1, snap length 0, then `options`.
  auto rawInterface = [](const Bytes& options) {
    Bytes b = {1, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), options.begin(), options.end());
    return b;
  };
  struct Case {
    const char* intent;
    bool big;
    std::function<void(PcapngWriter&)> iface;
    std::int64_t want;  // timestamp of a packet stamped 1700000000 * 10^6 + 7 units
  };
  const std::uint64_t ts = 1700000000ull * 1000000 + 7;
  const Case cases[] = {
      {"a big-endian offset reads high word first", true,
       [](PcapngWriter& w) {
         w.Interface(1, 0, {{14, w.U64(100)}});
       },
       1700000100 * kSec + 7000},
      {"a little-endian offset reads low word first", false,
       [](PcapngWriter& w) {
         w.Interface(1, 0, {{14, w.U64(0x100000064)}});
       },
       (1700000000 + 0x100000064ll) * kSec + 7000},
      {"an offset of 4 bytes is too short to count", false,
       [](PcapngWriter& w) {
         w.Interface(1, 0, {{14, {100, 0, 0, 0}}});
       },
       1700000000 * kSec + 7000},
      {"a resolution of no bytes is ignored", false,
       [](PcapngWriter& w) {
         w.Interface(1, 0, {{9, {}}});
       },
       1700000000 * kSec + 7000},
      {"an offset running past its block ends the options before it", false,
       [&](PcapngWriter& w) {
         w.Block(1, rawInterface({14, 0, 8, 0, 100, 0, 0, 0}));
       },
       1700000000 * kSec + 7000},
      {"a resolution whose padding the block cuts off still counts", false,
       [&](PcapngWriter& w) {
         w.Block(1, rawInterface({9, 0, 1, 0, 7}));
       },
       170000000 * kSec + 700},
  };
  for (const Case& c : cases) {
    PcapngWriter w(c.big);
    w.Section();
    c.iface(w);
    w.Enhanced(0, ts, Filled(60));
    auto o = Open(w.bytes());
    ASSERT_NE(o.source, nullptr) << c.intent << ": " << o.error;
    const auto p = ReadAll(*o.source);
    ASSERT_EQ(p.size(), 1u) << c.intent;
    EXPECT_EQ(p[0].Timestamp(), c.want) << c.intent;
  }
}

}  // namespace
