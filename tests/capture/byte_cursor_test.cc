// The bounded cursor the capture readers and the TLS, QUIC and DNS parsers read through:
// every read is bounded by the bytes left, a failed read moves nothing, a block cannot be
// read past its own end, and values come in the cursor's byte order.
#include "capture/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Op { kRead8, kRead16, kRead24, kRead32, kRead64, kSkip, kReadBytes, kBlock, kSeek };

// One operation and what it must give: its result, the value read (for kReadBytes and
// kBlock the size of what was returned) and where the cursor stands afterwards.
struct Step {
  Op op;
  std::size_t arg;  // count for kSkip and kReadBytes, prefix width for kBlock, offset for kSeek
  bool ok;
  std::uint64_t value;
  std::size_t offsetAfter;
};

struct CursorCase {
  const char* intent;
  Bytes bytes;
  std::vector<Step> steps;
  ByteOrder order = ByteOrder::kBig;
};

template <class Cursor>
std::uint64_t Apply(Cursor& c, const Step& s, bool* ok) {
  switch (s.op) {
    case Op::kRead8: {
      std::uint8_t v = 0xEE;
      *ok = c.Read8(&v);
      return v;
    }
    case Op::kRead16: {
      std::uint16_t v = 0xEEEE;
      *ok = c.Read16(&v);
      return v;
    }
    case Op::kRead24: {
      std::uint32_t v = 0xEEEEEE;
      *ok = c.Read24(&v);
      return v;
    }
    case Op::kRead32: {
      std::uint32_t v = 0xEEEEEEEE;
      *ok = c.Read32(&v);
      return v;
    }
    case Op::kRead64: {
      std::uint64_t v = ~std::uint64_t{0};
      *ok = c.Read64(&v);
      return v;
    }
    case Op::kSkip: *ok = c.Skip(s.arg); return 0;
    case Op::kReadBytes: {
      typename Cursor::Bytes b;
      *ok = c.ReadBytes(s.arg, &b);
      return b.size();
    }
    case Op::kBlock: {
      Cursor block;
      *ok = c.ReadBlock(static_cast<int>(s.arg), &block);
      return block.remaining();
    }
    case Op::kSeek: *ok = c.Seek(s.arg); return 0;
  }
  return 0;
}

class CursorTable : public ::testing::TestWithParam<CursorCase> {};
// A failing case is shown by its description.
void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.intent; }

template <class Cursor>
void RunSteps(const CursorCase& c, Cursor cur, const char* kind) {
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    bool ok = false;
    const std::uint64_t v = Apply(cur, s, &ok);
    EXPECT_EQ(ok, s.ok) << kind << ": " << c.intent << ", step " << i;
    EXPECT_EQ(v, s.value) << kind << ": " << c.intent << ", step " << i;
    EXPECT_EQ(cur.offset(), s.offsetAfter) << kind << ": " << c.intent << ", step " << i;
    EXPECT_EQ(cur.remaining(), c.bytes.size() - s.offsetAfter) << kind << ": " << c.intent << ", step " << i;
  }
}

// The network cursor and a capture file's cursor share every rule; only where the order
// comes from differs.
TEST_P(CursorTable, Steps) {
  const CursorCase& c = GetParam();
  RunSteps(c, FileByteCursor(c.bytes, c.order), "file cursor");
  if (c.order == ByteOrder::kBig) RunSteps(c, ByteCursor(c.bytes), "network cursor");
}

constexpr std::size_t kHuge = SIZE_MAX;

INSTANTIATE_TEST_SUITE_P(
    Cases, CursorTable,
    ::testing::Values(
        CursorCase{"big-endian reads of each width move by their width",
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                   {{Op::kRead8, 0, true, 0x01, 1},
                    {Op::kRead16, 0, true, 0x0203, 3},
                    {Op::kRead24, 0, true, 0x040506, 6},
                    {Op::kRead32, 0, true, 0x0708090A, 10}}},
        CursorCase{"little-endian reads of each width, as a capture file's header may choose",
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
                   {{Op::kRead8, 0, true, 0x01, 1},
                    {Op::kRead16, 0, true, 0x0302, 3},
                    {Op::kRead24, 0, true, 0x060504, 6},
                    {Op::kRead32, 0, true, 0x0A090807, 10},
                    {Op::kRead64, 0, true, 0x1211100F0E0D0C0B, 18}},
                   ByteOrder::kLittle},
        CursorCase{"a big-endian 64-bit read is the first word high",
                   {1, 2, 3, 4, 5, 6, 7, 8, 9},
                   {{Op::kRead64, 0, true, 0x0102030405060708, 8}, {Op::kRead64, 0, false, 0, 8}}},
        CursorCase{"a little-endian block length counts in that order",
                   {2, 0, 0xA, 0xB, 1},
                   {{Op::kBlock, 2, true, 2, 4}, {Op::kBlock, 2, false, 0, 4}},
                   ByteOrder::kLittle},
        CursorCase{"a read one byte short fails with 0 and moves nothing; a narrower one then succeeds",
                   {0xAB, 0xCD, 0xEF},
                   {{Op::kRead32, 0, false, 0, 0},
                    {Op::kRead24, 0, true, 0xABCDEF, 3},
                    {Op::kRead8, 0, false, 0, 3},
                    {Op::kRead16, 0, false, 0, 3}}},
        CursorCase{"every read of an empty span fails",
                   {},
                   {{Op::kRead8, 0, false, 0, 0},
                    {Op::kRead16, 0, false, 0, 0},
                    {Op::kRead24, 0, false, 0, 0},
                    {Op::kRead32, 0, false, 0, 0},
                    {Op::kSkip, 0, true, 0, 0},
                    {Op::kSkip, 1, false, 0, 0}}},
        CursorCase{"skip and byte views to exactly the end succeed; one more fails; a huge count cannot wrap",
                   {1, 2, 3, 4},
                   {{Op::kSkip, 5, false, 0, 0},
                    {Op::kSkip, kHuge, false, 0, 0},
                    {Op::kReadBytes, kHuge, false, 0, 0},
                    {Op::kReadBytes, 2, true, 2, 2},
                    {Op::kReadBytes, 3, false, 0, 2},
                    {Op::kSkip, 2, true, 0, 4}}},
        CursorCase{"blocks with 1-, 2- and 3-byte lengths that fill the rest exactly",
                   {2, 0xA, 0xB, 0, 1, 0xC, 0, 0, 0},
                   {{Op::kBlock, 1, true, 2, 3}, {Op::kBlock, 2, true, 1, 6}, {Op::kBlock, 3, true, 0, 9}}},
        CursorCase{"a block declaring one byte more than is present fails and reads nothing, length included",
                   {3, 0xA, 0xB},
                   {{Op::kBlock, 1, false, 0, 0}, {Op::kRead8, 0, true, 3, 1}}},
        CursorCase{"a block whose length prefix is cut short fails",
                   {0},
                   {{Op::kBlock, 2, false, 0, 0}, {Op::kBlock, 3, false, 0, 0}, {Op::kBlock, 1, true, 0, 1}}},
        CursorCase{"a declared length of 65535 over a few bytes is not trusted",
                   {0xFF, 0xFF, 1, 2, 3},
                   {{Op::kBlock, 2, false, 0, 0}}},
        CursorCase{"seek anywhere inside, to the very end, and past it (then at the end, nothing to read)",
                   {9, 8, 7, 6},
                   {{Op::kSeek, 2, true, 0, 2},
                    {Op::kRead8, 0, true, 7, 3},
                    {Op::kSeek, 0, true, 0, 0},
                    {Op::kRead16, 0, true, 0x0908, 2},
                    {Op::kSeek, 4, true, 0, 4},
                    {Op::kSeek, 1, true, 0, 1},
                    {Op::kSeek, 5, false, 0, 4},
                    {Op::kRead8, 0, false, 0, 4},
                    {Op::kSeek, kHuge, false, 0, 4}}}),
    [](const ::testing::TestParamInfo<CursorCase>& info) { return testsupport::CaseName(info.param.intent); });

// The shape of a TLS list: an outer 2-byte block of 1-byte-length entries. An inner length
// that the whole buffer could satisfy but the outer block cannot fails, and the bytes after
// the outer block stay where the parent cursor left them.
TEST(ByteCursor, NestedBlocksAreBoundedByTheirParent) {
  const Bytes b = {0, 5, 2, 'h', '2', 4, 'x', 'y', 'z', 'w', 0xEE};
  ByteCursor c(b);
  ByteCursor list;
  ASSERT_TRUE(c.ReadBlock(2, &list));
  EXPECT_EQ(list.remaining(), 5u);
  EXPECT_EQ(c.offset(), 7u);

  ByteCursor name;
  ASSERT_TRUE(list.ReadBlock(1, &name));
  EXPECT_EQ(std::string(name.rest().begin(), name.rest().end()), "h2");
  EXPECT_EQ(name.offset(), 0u);  // a block counts offsets from its own first byte
  // Entry of 4 bytes: present in the buffer, but only 2 are left in the list.
  EXPECT_FALSE(list.ReadBlock(1, &name));
  EXPECT_EQ(list.remaining(), 2u);
  EXPECT_EQ(list.offset(), 3u);

  std::uint8_t v = 0;
  ASSERT_TRUE(c.Read8(&v));
  EXPECT_EQ(v, 'y');  // the parent stands after the outer block
}

// A block's own Seek and reads cannot leave the block, even where the parent has bytes.
TEST(ByteCursor, SeekInsideABlockStaysInsideIt) {
  const Bytes b = {2, 0xA, 0xB, 0xC, 0xD};
  ByteCursor c(b);
  ByteCursor block;
  ASSERT_TRUE(c.ReadBlock(1, &block));
  EXPECT_FALSE(block.Seek(3));
  EXPECT_TRUE(block.empty());
  ASSERT_TRUE(block.Seek(1));
  std::uint16_t v = 0xEEEE;
  EXPECT_FALSE(block.Read16(&v));
  EXPECT_EQ(v, 0);
}

// A copy is a second position over the same bytes (how the DNS parser keeps the place of
// a record's data while it reads on).
TEST(ByteCursor, CopiesMoveIndependently) {
  const Bytes b = {0x12, 0x34, 0x56};
  ByteCursor a(b);
  std::uint8_t v = 0;
  ASSERT_TRUE(a.Read8(&v));
  ByteCursor saved = a;
  ASSERT_TRUE(a.Skip(2));
  EXPECT_TRUE(a.empty());
  std::uint16_t w = 0;
  ASSERT_TRUE(saved.Read16(&w));
  EXPECT_EQ(w, 0x3456);
  EXPECT_EQ(saved.rest().size(), 0u);
  EXPECT_EQ(ByteCursor().remaining(), 0u);
}

// A block keeps the byte order of the cursor it was taken from, so that the fields inside a
// little-endian capture file's block read in the file's order.
TEST(ByteCursor, BlocksKeepTheByteOrder) {
  const Bytes b = {4, 0x34, 0x12, 0x78, 0x56};
  FileByteCursor c(b, ByteOrder::kLittle);
  FileByteCursor block;
  ASSERT_TRUE(c.ReadBlock(1, &block));
  EXPECT_EQ(block.order(), ByteOrder::kLittle);
  std::uint16_t v = 0;
  ASSERT_TRUE(block.Read16(&v));
  EXPECT_EQ(v, 0x1234);
  ASSERT_TRUE(block.Read16(&v));
  EXPECT_EQ(v, 0x5678);
  EXPECT_EQ(ByteCursor(b).order(), ByteOrder::kBig);
  EXPECT_EQ(FileByteCursor(b).order(), ByteOrder::kBig);
  static_assert(sizeof(ByteCursor) == 3 * sizeof(void*), "the network cursor carries no byte order");
}

}  // namespace
}  // namespace capture
