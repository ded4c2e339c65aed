// Opening captures and reading their records: format recognition, every opening error,
// both classic byte orders and time units, gzip, pcapng interfaces and blocks, records
// that are not delivered, and the reader thread's hand-over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "capture/gzip_stream.h"
#include "capture/instant.h"
#include "capture/record_reader.h"
#include "capture/slab_reader.h"
#include "capture_helpers.h"
#include "support/fixtures.h"

namespace {

using capture::Packet;
using capturetest::Delivered;
using capturetest::Gzip;
using capturetest::Open;
using capturetest::Opener;
using capturetest::OpenFile;
using capturetest::PcapngWriter;
using capturetest::ReadAll;
using testsupport::Bytes;
using testsupport::PcapWriter;

constexpr std::int64_t kSec = 1'000'000'000;

Bytes Frame(std::uint8_t tag, std::size_t n = 60) {
  Bytes b(n, tag);
  return b;
}

Bytes ClassicHeader(std::uint32_t magic, std::uint16_t major, std::uint16_t minor) {
  Bytes b;
  testsupport::PutU32LE(b, magic);
  testsupport::PutU16LE(b, major);
  testsupport::PutU16LE(b, minor);
  testsupport::PutU32LE(b, 0);
  testsupport::PutU32LE(b, 0);
  testsupport::PutU32LE(b, 65535);
  testsupport::PutU32LE(b, 1);
  return b;
}

TEST(OpenPacketSource, OpeningErrorsCarryTheirExactText) {
  Bytes classic = PcapWriter().bytes();
  Bytes gz_header = Gzip(classic);
  gz_header[2] = 7;  // compression method other than deflate
  Bytes gz_truncated = Gzip(classic);
  gz_truncated.resize(6);
  PcapngWriter eob_shb;
  eob_shb.Section(1, 0, {}, /*bad_end_option=*/true);
  PcapngWriter eob_idb;
  eob_idb.Section().Interface(1, 0, {}, /*bad_end_option=*/true);
  Bytes bad_bom = PcapngWriter().Section().Interface(1).bytes();
  bad_bom[8] = 0x11;
  Bytes cut_shb = PcapngWriter().Section().bytes();
  cut_shb.resize(20);
  Bytes gz_ng_cut = Gzip(PcapngWriter().Section().Interface(1).Enhanced(0, 1, Frame(1, 400)).bytes());
  gz_ng_cut.resize(30);

  struct Case {
    const char* intent;
    Bytes input;
    std::string error;
  } cases[] = {
      {"empty input", {}, "failed to read magic bytes: EOF"},
      {"three bytes", {0xd4, 0xc3, 0xb2}, "failed to read magic bytes: unexpected EOF"},
      {"unknown magic", ClassicHeader(0x04030201, 2, 4), "failed to open pcap: Unknown magic 4030201"},
      {"gzip-compressed pcapng of version 2.0", Gzip(PcapngWriter().Section(2, 0).Interface(1).bytes()),
       "failed to open pcapng: Unknown pcapng Version in Section Header"},
      {"gzip-compressed pcapng that ends before its first interface", Gzip(PcapngWriter().Section().bytes()),
       "failed to open pcapng: EOF"},
      {"gzip-compressed pcapng cut short inside its member", gz_ng_cut, "failed to open pcapng: EOF"},
      {"gzip header with another method", gz_header, "failed to open pcap: gzip: invalid header"},
      {"gzip header cut short", gz_truncated, "failed to open pcap: unexpected EOF"},
      {"gzip of nothing", Gzip({}), "failed to open pcap: EOF"},
      {"major version 3", ClassicHeader(0xA1B2C3D4, 3, 4), "failed to open pcap: Unknown major version 3"},
      {"minor version 5", ClassicHeader(0xA1B2C3D4, 2, 5), "failed to open pcap: Unknown minor version 5"},
      {"major version 1", ClassicHeader(0xA1B2C3D4, 1, 4), "failed to open pcap: Unknown major version 1"},
      {"file header cut short", Bytes(classic.begin(), classic.begin() + 10), "failed to open pcap: unexpected EOF"},
      {"pcapng byte-order field", bad_bom, "failed to open pcapng: Wrong byte order value in Section Header"},
      {"pcapng version 2.0", PcapngWriter().Section(2, 0).Interface(1).bytes(),
       "failed to open pcapng: Unknown pcapng Version in Section Header"},
      {"pcapng version 1.2", PcapngWriter().Section(1, 2).Interface(1).bytes(),
       "failed to open pcapng: Unknown pcapng Version in Section Header"},
      {"end of options with a length (section)", eob_shb.bytes(),
       "failed to open pcapng: End of Options must be zero length"},
      {"end of options with a length (interface)", eob_idb.bytes(),
       "failed to open pcapng: End of Options must be zero length"},
      {"enhanced packet before any interface", PcapngWriter().Section().Enhanced(0, 0, Frame(1)).bytes(),
       "failed to open pcapng: A section must have an interface before a packet block"},
      {"simple packet before any interface", PcapngWriter().Section().Simple(Frame(1)).bytes(),
       "failed to open pcapng: A section must have an interface before a packet block"},
      {"obsolete packet before any interface", PcapngWriter().Section().Obsolete(0, 0, Frame(1)).bytes(),
       "failed to open pcapng: A section must have an interface before a packet block"},
      {"statistics before any interface", PcapngWriter().Section().Statistics(0).bytes(),
       "failed to open pcapng: A section must have an interface before a packet block"},
      {"input ends before the first interface", PcapngWriter().Section().Block(99, Bytes(8, 0)).bytes(),
       "failed to open pcapng: EOF"},
      {"section header cut short", cut_shb, "failed to open pcapng: EOF"},
  };
  for (const auto& c : cases) {
    auto o = Open(c.input);
    EXPECT_EQ(o.source, nullptr) << c.intent;
    EXPECT_EQ(o.error, c.error) << c.intent;
  }
}

TEST(OpenPacketSource, ReadErrorOfTheInputIsReported) {
  testsupport::TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string error;
  EXPECT_EQ(core::openPacketSource(fd, error), nullptr);
  EXPECT_EQ(error, "failed to read magic bytes: is a directory");
  EXPECT_EQ(core::openPacketSource(fd, error, "/tmp/in.pcap"), nullptr);
  EXPECT_EQ(error, "failed to read magic bytes: read /tmp/in.pcap: is a directory");
  ::close(fd);
}

TEST(ClassicPcap, BothByteOrdersAndBothTimeUnits) {
  for (bool big : {false, true}) {
    for (bool nano : {false, true}) {
      SCOPED_TRACE(testing::Message() << "big=" << big << " nano=" << nano);
      PcapWriter w(/*link_type=*/1, nano, big);
      w.Add(1700000000, nano ? 123456789 : 123456, Frame(0xAA, 60));
      w.Add(1700000001, nano ? 5 : 1500000, Frame(0xBB, 1514));  // micro: 1.5 s fraction carries
      auto o = Open(w.bytes());
      ASSERT_NE(o.source, nullptr) << o.error;
      auto packets = ReadAll(*o.source);
      ASSERT_EQ(packets.size(), 2u);
      EXPECT_EQ(packets[0].Timestamp(), 1700000000 * kSec + (nano ? 123456789 : 123456000));
      EXPECT_EQ(packets[1].Timestamp(), nano ? 1700000001 * kSec + 5 : 1700000002 * kSec + 500000000);
      EXPECT_EQ(packets[0].CaptureLength(), 60);
      EXPECT_EQ(packets[1].CaptureLength(), 1514);
      EXPECT_EQ(Bytes(packets[1].Data().begin(), packets[1].Data().end()), Frame(0xBB, 1514));
      EXPECT_EQ(packets[0].LinkType(), 1u);
      EXPECT_EQ(o.source->RecordsRead(), 2u);
    }
  }
}

// Before version 2.3 a record header held the original length before the captured one; 2.3
// files were written both ways, and a captured length above the original one means the pair
// is the other way round. The lengths are set right before the length tests are made.
TEST(ClassicPcap, OlderVersionsHaveTheirLengthsTheOtherWayRound) {
  // A file of version 2.`minor` (snapshot length 100) whose one record header stores `first`
  // then `second` as its two lengths, followed by `data` bytes.
  const auto file = [](std::uint16_t minor, std::uint32_t first, std::uint32_t second, std::size_t data) {
    Bytes b = ClassicHeader(0xA1B2C3D4, 2, minor);
    b[16] = 100;
    b[17] = b[18] = b[19] = 0;
    for (std::uint32_t v : {1700000000u, 0u, first, second}) testsupport::PutU32LE(b, v);
    const Bytes frame = Frame(7, data);
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
  };
  struct Case {
    const char* intent;
    Bytes input;
    std::size_t delivered_bytes;  // 0: not delivered
  } cases[] = {
      {"2.4: captured, then original", file(4, 60, 90, 60), 60},
      {"2.4: captured above original is not delivered", file(4, 60, 50, 60), 0},
      {"2.0: original, then captured", file(0, 90, 60, 60), 60},
      {"2.1: original, then captured", file(1, 90, 60, 60), 60},
      {"2.2: original, then captured", file(2, 90, 60, 60), 60},
      {"2.1: both equal", file(1, 60, 60, 60), 60},
      // Read the other way round, the captured length would exceed the original one.
      {"2.2: a captured length above the original one after the swap", file(2, 50, 60, 60), 0},
      {"2.2: the swap is made before the snapshot test", file(2, 200, 60, 60), 60},
      {"2.2: over the snapshot length once swapped", file(2, 60, 120, 120), 0},
      {"2.3: captured, then original, as stored", file(3, 60, 90, 60), 60},
      {"2.3: swapped where the captured length exceeds the original", file(3, 90, 60, 60), 60},
  };
  for (const auto& c : cases) {
    auto o = Open(c.input);
    ASSERT_NE(o.source, nullptr) << c.intent << ": " << o.error;
    const auto packets = ReadAll(*o.source);
    EXPECT_EQ(o.source->RecordsRead(), 1u) << c.intent;
    EXPECT_EQ(o.source->ReadFailure(), "") << c.intent;
    EXPECT_EQ(o.source->ReadCutShort(), capture::CutShort::kNo) << c.intent;
    if (c.delivered_bytes == 0) {
      EXPECT_TRUE(packets.empty()) << c.intent;
    } else {
      ASSERT_EQ(packets.size(), 1u) << c.intent;
      EXPECT_EQ(packets[0].CaptureLength(), c.delivered_bytes) << c.intent;
    }
  }
}

TEST(ClassicPcap, LinkTypeIsTheLowSixteenBits) {
  // 276 (Linux cooked v2) must not shrink to 20; flags in the upper bits are not the type.
  for (std::uint32_t field : {276u, 0x10000000u | 276u, 0x0A000000u | 1u}) {
    auto o = Open(PcapWriter(field).Add(1700000000, 0, Frame(1)).bytes());
    ASSERT_NE(o.source, nullptr);
    auto packets = ReadAll(*o.source);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].LinkType(), field & 0xFFFF);
  }
}

TEST(ClassicPcap, HeaderOnlyGivesNoPacket) {
  auto o = Open(PcapWriter().bytes());
  ASSERT_NE(o.source, nullptr);
  EXPECT_TRUE(ReadAll(*o.source).empty());
  EXPECT_EQ(o.source->RecordsRead(), 0u);
}

TEST(ClassicPcap, RecordsCutShortAtTheEndAreNotDelivered) {
  Bytes full = PcapWriter().Add(1700000000, 0, Frame(1)).Add(1700000001, 0, Frame(2)).bytes();
  std::size_t second_record = 24 + 16 + 60;
  for (std::size_t cut : {second_record + 7, second_record + 16, second_record + 16 + 59}) {
    auto o = Open(Bytes(full.begin(), full.begin() + cut));
    ASSERT_NE(o.source, nullptr);
    auto packets = ReadAll(*o.source);
    ASSERT_EQ(packets.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(packets[0].Data()[0], 1);
    EXPECT_EQ(o.source->RecordsRead(), 1u);
    EXPECT_EQ(o.source->ReadFailure(), "") << "cut at " << cut;
  }
}

TEST(ClassicPcap, RecordsFailingTheLengthTestsAreSkippedInStep) {
  PcapWriter w(1, false, false, /*snaplen=*/100);
  w.Add(1700000000, 0, Frame(1, 101));              // over the snapshot length
  w.Add(1700000001, 0, Frame(2, 80), /*orig=*/79);  // over its original length
  w.Add(1700000002, 0, Frame(3, 100));
  auto o = Open(w.bytes());
  ASSERT_NE(o.source, nullptr);
  auto packets = ReadAll(*o.source);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].Data()[0], 3);
  EXPECT_EQ(o.source->RecordsRead(), 3u);
}

TEST(ClassicPcap, HugeCapturedLengthEndsTheStreamWithoutAllocatingAndIsReported) {
  Bytes b = PcapWriter(1, false, false, 0xFFFFFFFF).Add(1700000000, 0, Frame(1)).bytes();
  for (std::uint32_t v : {1700000001u, 0u, (256u << 20) + 1, (256u << 20) + 1}) testsupport::PutU32LE(b, v);
  Bytes tail = PcapWriter().Add(1700000002, 0, Frame(3)).bytes();
  b.insert(b.end(), tail.begin() + 24, tail.end());
  auto o = Open(b);
  ASSERT_NE(o.source, nullptr);
  auto packets = ReadAll(*o.source);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].Data()[0], 1);
  EXPECT_EQ(o.source->ReadFailure(), "capture length 268435457 exceeds the reader's limit of 268435456");
}

// Either format, compressed in one member or in two, the second starting inside a record.
TEST(GzipCapture, OneAndTwoMembersOfEitherFormat) {
  PcapWriter w(1, /*nano=*/true);
  PcapngWriter ng;
  ng.Section().Interface(1, 0, {{9, {9}}});  // nanosecond timestamps
  for (int i = 0; i < 50; ++i) {
    w.Add(1700000000 + i, i, Frame(static_cast<std::uint8_t>(i), 200 + i));
    ng.Enhanced(0, static_cast<std::uint64_t>(1700000000 + i) * kSec + i, Frame(static_cast<std::uint8_t>(i), 200 + i));
  }
  std::vector<Bytes> inputs;
  for (const Bytes* plain : {&w.bytes(), &ng.bytes()}) {
    inputs.push_back(Gzip(*plain));
    std::size_t split = plain->size() / 3;
    Bytes two = Gzip(Bytes(plain->begin(), plain->begin() + split));
    Bytes rest = Gzip(Bytes(plain->begin() + split, plain->end()));
    two.insert(two.end(), rest.begin(), rest.end());
    inputs.push_back(two);
  }
  for (Opener open : {&Open, &OpenFile}) {
    for (const Bytes& input : inputs) {
      auto o = open(input);
      ASSERT_NE(o.source, nullptr) << o.error;
      auto packets = ReadAll(*o.source);
      ASSERT_EQ(packets.size(), 50u);
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(packets[i].Timestamp(), (1700000000 + i) * kSec + i);
        EXPECT_EQ(packets[i].CaptureLength(), 200 + i);
        EXPECT_EQ(packets[i].Data()[0], i);
      }
    }
  }
}

// Megabytes of records in several members, from a pipe and from a file (inflated ahead on a
// thread of its own, in chunks that end anywhere in a record): every record arrives, in order.
TEST(ClassicPcap, LargeGzipCaptureFromAPipeAndAFile) {
  PcapWriter w;
  constexpr int kRecords = 6000;
  for (int i = 0; i < kRecords; ++i) {
    Bytes frame = Frame(static_cast<std::uint8_t>(i), 900 + i % 300);
    frame[1] = static_cast<std::uint8_t>(i >> 8);
    w.Add(1700000000 + i, 0, frame);
  }
  const Bytes& plain = w.bytes();
  Bytes gz;
  for (std::size_t at = 0; at < plain.size(); at += 2'500'000) {
    const Bytes part = Gzip(Bytes(plain.begin() + at, plain.begin() + std::min(plain.size(), at + 2'500'000)));
    gz.insert(gz.end(), part.begin(), part.end());
  }
  for (Opener open : {&Open, &OpenFile}) {
    auto o = open(gz);
    ASSERT_NE(o.source, nullptr) << o.error;
    auto packets = ReadAll(*o.source);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_EQ(packets[i].CaptureLength(), 900 + i % 300) << i;
      ASSERT_EQ(packets[i].Data()[0], static_cast<std::uint8_t>(i)) << i;
      ASSERT_EQ(packets[i].Data()[1], static_cast<std::uint8_t>(i >> 8)) << i;
    }
    EXPECT_EQ(o.source->ReadFailure(), "");
  }
}

// Records larger than the room in front of an inflated chunk, and larger than a chunk, which
// the reader of a file gathers apart: every byte arrives, among small records before and after.
TEST(ClassicPcap, GzipRecordsLargerThanAnInflatedChunk) {
  constexpr std::uint32_t kSizes[] = {100, 70'000, 250'000, 1'300'000, 60, 3'000'000, 900, 82'000};
  PcapWriter w(1, false, false, /*snaplen=*/4u << 20);
  auto content = [](std::size_t record, std::size_t at) {
    return static_cast<std::uint8_t>(record * 7 + at * 13 + (at >> 9));
  };
  std::vector<std::uint32_t> sizes;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t n : kSizes) sizes.push_back(n + static_cast<std::uint32_t>(round) * 4099);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes frame(sizes[i]);
    for (std::size_t j = 0; j < frame.size(); ++j) frame[j] = content(i, j);
    w.Add(1700000000 + static_cast<std::uint32_t>(i), 0, frame);
  }
  const Bytes gz = Gzip(w.bytes());
  for (Opener open : {&Open, &OpenFile}) {
    auto o = open(gz);
    ASSERT_NE(o.source, nullptr) << o.error;
    auto packets = ReadAll(*o.source);
    ASSERT_EQ(packets.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto data = packets[i].Data();
      ASSERT_EQ(data.size(), sizes[i]) << i;
      std::size_t wrong = 0;
      for (std::size_t j = 0; j < data.size(); ++j) wrong += data[j] != content(i, j);
      EXPECT_EQ(wrong, 0u) << "record " << i;
    }
    EXPECT_EQ(o.source->ReadFailure(), "");
  }
}

// A gzip capture of `all` records whose stream is damaged or cut after it was opened.
struct GzipDamage {
  const char* intent;
  const Bytes& input;
  const char* failure_prefix;  // empty for a stream that is only cut short
  std::size_t delivered;       // 0: fewer than all
};

// Each case, read from a pipe and from a file, delivers its records and then ends with its
// failure; only a stream cut short ends without one.
void ExpectGzipDamage(std::span<const GzipDamage> cases, std::size_t all) {
  for (Opener open : {&Open, &OpenFile}) {
    for (const auto& c : cases) {
      auto o = open(c.input);
      ASSERT_NE(o.source, nullptr) << o.error;
      auto packets = ReadAll(*o.source);
      if (c.delivered) EXPECT_EQ(packets.size(), c.delivered) << c.intent;
      else EXPECT_LT(packets.size(), all) << c.intent;
      const std::string& failure = o.source->ReadFailure();
      EXPECT_EQ(failure.rfind(c.failure_prefix, 0), 0u) << c.intent << ": " << failure;
      const bool cut = c.failure_prefix[0] == '\0' && c.delivered == all;
      EXPECT_EQ(failure.empty(), cut) << c.intent;
      EXPECT_EQ(o.source->ReadCutShort() != capture::CutShort::kNo, cut) << c.intent;
    }
  }
}

TEST(ClassicPcap, CorruptGzipAfterOpeningEndsTheStreamWithItsCause) {
  PcapWriter w;
  for (int i = 0; i < 2000; ++i) w.Add(1700000000 + i, 0, Frame(static_cast<std::uint8_t>(i), 100));
  Bytes corrupt = Gzip(w.bytes());
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5A;
  Bytes bad_crc = Gzip(w.bytes());
  bad_crc[bad_crc.size() - 8] ^= 1;
  Bytes bad_size = Gzip(w.bytes());
  bad_size[bad_size.size() - 4] ^= 1;
  Bytes trailing = Gzip(w.bytes());
  for (std::uint8_t b : {0x50, 0x4b, 0x03, 0x04, 0x00, 0x00}) trailing.push_back(b);  // not another member
  Bytes cut = Gzip(w.bytes());
  cut.resize(cut.size() - 3);  // inside the trailer: the input ended, nothing is wrong with it
  // Members split at a record: a failing member ends the stream after its own last record.
  auto members = [](const Bytes& plain, std::size_t split, std::size_t damaged_member, std::size_t trailer_byte) {
    Bytes first = Gzip(Bytes(plain.begin(), plain.begin() + split));
    Bytes empty = Gzip({});
    Bytes second = Gzip(Bytes(plain.begin() + split, plain.end()));
    Bytes* parts[] = {&first, &empty, &second};
    Bytes& bad = *parts[damaged_member];
    bad[bad.size() - 8 + trailer_byte] ^= 1;
    Bytes out;
    for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
  };
  const Bytes first_crc = members(w.bytes(), 24 + 1200 * 116, 0, 0);
  const Bytes empty_size = members(w.bytes(), 24 + 1200 * 116, 1, 4);
  const Bytes second_crc = members(w.bytes(), 24 + 1200 * 116, 2, 1);
  // A first member of megabytes, inflated ahead over several chunks.
  PcapWriter big;
  for (int i = 0; i < 6000; ++i) big.Add(1700000000 + i, 0, Frame(static_cast<std::uint8_t>(i), 700));
  const Bytes large_crc = members(big.bytes(), 24 + 4000 * 716, 0, 2);
  const GzipDamage cases[] = {
      // Damaged deflate data is refused by zlib or decompresses to records that make no sense.
      {"corrupt data", corrupt, "", 0},
      {"wrong CRC", bad_crc, "gzip: invalid checksum", 2000},
      {"wrong size", bad_size, "gzip: invalid checksum", 2000},
      {"other bytes after the member", trailing, "gzip: invalid header", 2000},
      {"cut short", cut, "", 2000},
      {"wrong CRC of the first member", first_crc, "gzip: invalid checksum", 1200},
      {"wrong size of an empty member after it", empty_size, "gzip: invalid checksum", 1200},
      {"wrong CRC of the last member", second_crc, "gzip: invalid checksum", 2000},
      {"wrong CRC of a first member of megabytes", large_crc, "gzip: invalid checksum", 4000},
  };
  ExpectGzipDamage(cases, 2000);
}

// Damage in a compressed pcapng capture ends its packet stream as it ends a classic one, also
// while the reader still looks for the first interface.
TEST(GzipCapture, DamagedPcapngEndsLikeDamagedClassic) {
  PcapngWriter ng;
  ng.Section().Interface(1);
  for (int i = 0; i < 2000; ++i) ng.Enhanced(0, i, Frame(static_cast<std::uint8_t>(i), 100));
  Bytes corrupt = Gzip(ng.bytes());
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5A;
  Bytes bad_crc = Gzip(ng.bytes());
  bad_crc[bad_crc.size() - 8] ^= 1;
  Bytes trailing = Gzip(ng.bytes());
  trailing.push_back(0x41);
  Bytes cut = Gzip(ng.bytes());
  cut.resize(cut.size() - 3);
  const GzipDamage cases[] = {
      {"corrupt data", corrupt, "", 0},
      {"wrong CRC", bad_crc, "gzip: invalid checksum", 2000},
      {"other bytes after the member", trailing, "gzip: invalid header", 2000},
      {"cut short", cut, "", 2000},
  };
  ExpectGzipDamage(cases, 2000);
  // Damage between the section header and the first interface: the inflater's cause, not "EOF".
  PcapngWriter late;
  Bytes filler(300'000);
  for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  late.Section().Block(99, filler).Interface(1).Enhanced(0, 1, Frame(1));
  Bytes damaged = Gzip(late.bytes());
  for (std::size_t i = damaged.size() * 3 / 4; i < damaged.size() * 3 / 4 + 64; ++i) damaged[i] ^= 0x5A;
  for (Opener open : {&Open, &OpenFile}) {
    auto o = open(damaged);
    EXPECT_EQ(o.source, nullptr);
    EXPECT_EQ(o.error.rfind("failed to open pcapng: ", 0), 0u) << o.error;
    EXPECT_NE(o.error, "failed to open pcapng: EOF");
  }
}

// Twenty packets of a classic capture, which the gzip tests below compress.
PcapWriter TwentyPackets() {
  PcapWriter w;
  for (int i = 0; i < 20; ++i) w.Add(1700000000 + i, 0, Frame(static_cast<std::uint8_t>(i), 100));
  return w;
}

// The same twenty packets as classic pcap and as pcapng: the gzip rules hold under either.
std::vector<Bytes> TwentyPacketsInEitherFormat() {
  PcapngWriter ng;
  ng.Section().Interface(1);
  for (int i = 0; i < 20; ++i) ng.Enhanced(0, 1700000000ull * 1000000 + i, Frame(static_cast<std::uint8_t>(i), 100));
  return {TwentyPackets().bytes(), ng.bytes()};
}

// A gzip capture of those twenty packets, with what follows its last member.
struct GzipEnding {
  const char* intent;
  Bytes input;
  const char* failure;  // the read failure after the twenty packets; empty for a clean end
};

// Each ending, read as from a pipe and as a file, gives all twenty packets, then its failure.
void ExpectTwentyPacketsThen(std::span<const GzipEnding> endings) {
  for (Opener open : {&Open, &OpenFile}) {
    for (const GzipEnding& c : endings) {
      auto o = open(c.input);
      ASSERT_NE(o.source, nullptr) << c.intent << ": " << o.error;
      EXPECT_EQ(ReadAll(*o.source).size(), 20u) << c.intent;
      EXPECT_EQ(o.source->ReadFailure(), c.failure) << c.intent;
    }
  }
}

// A gzip capture cut short inside its deflate data gives the same records however it is read:
// from a file (inflated ahead), from a pipe, and from a pipe whose last bytes come after a
// pause, when the inflater has taken in everything before them. Whatever igzip still holds
// when the input ends is handed over.
TEST(GzipCapture, CutShortGivesTheSameRecordsHoweverItsLastBytesArrive) {
  // What a reading gave: its records, or why the capture could not be opened.
  const auto outcome = [](capturetest::Opened o) {
    if (!o.source) return o.error;
    const std::size_t records = ReadAll(*o.source).size();
    return std::to_string(records) + " records, " + o.source->ReadFailure();
  };
  // Megabytes inflated, cut in many places: the reader's slabs fill up on the way, and a loss
  // shows only where the inflater's last steps before the end of the input happen to meet it.
  PcapWriter w;
  for (int i = 0; i < 20000; ++i) w.Add(1700000000 + i, 0, Frame(static_cast<std::uint8_t>(i * 37), 60 + i % 90));
  const struct {
    Bytes capture;
    std::size_t cuts;
  } cases[] = {{TwentyPacketsInEitherFormat()[0], 20}, {TwentyPacketsInEitherFormat()[1], 20}, {w.bytes(), 40}};
  for (const auto& c : cases) {
    const Bytes gz = Gzip(c.capture);
    for (std::size_t k = 0; k < c.cuts; ++k) {
      const std::size_t cut = 40 + (gz.size() - 40) * k / c.cuts;
      const Bytes input(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(cut));
      const std::string want = outcome(OpenFile(input));
      for (std::size_t tail : {0, 8, 1000}) {
        EXPECT_EQ(outcome(tail == 0 ? Open(input) : capturetest::OpenPausing(input, tail)), want)
            << "cut at " << cut << " of " << gz.size() << ", tail " << tail;
      }
    }
  }
}

// Tapes and block devices pad a file with zeros; gzip reads such a file without complaint, so
// zeros to the end of the input after a complete member end it cleanly, however many there are.
TEST(GzipCapture, ZeroPaddingAfterAGzipMember) {
  for (const Bytes& plain : TwentyPacketsInEitherFormat()) {
    const Bytes one = Gzip(plain);
    Bytes two = Gzip(Bytes(plain.begin(), plain.begin() + 500));
    const Bytes rest = Gzip(Bytes(plain.begin() + 500, plain.end()));
    two.insert(two.end(), rest.begin(), rest.end());
    const auto padded = [](Bytes b, std::size_t zeros, Bytes after = {}) {
      b.insert(b.end(), zeros, 0);
      b.insert(b.end(), after.begin(), after.end());
      return b;
    };
    const GzipEnding cases[] = {
        {"a block's padding", padded(one, 512, {}), ""},
        {"a single zero", padded(one, 1, {}), ""},
        {"padding past several reads of compressed bytes", padded(one, 3 << 20, {}), ""},
        {"padding after the second of two members", padded(two, 512, {}), ""},
        {"a byte other than zero inside the padding", padded(one, 512, {0x01}), "gzip: invalid header"},
        {"far into the padding", padded(one, 1 << 20, {0xff, 0, 0}), "gzip: invalid header"},
        {"a member after zeros is not padding either", padded(one, 512, rest), "gzip: invalid header"},
    };
    ExpectTwentyPacketsThen(cases);
  }
}

// After the last member only zero padding ends the stream cleanly; any other byte, even a
// single one, is damage. Bytes that begin a member header and then end are a member cut short.
TEST(GzipCapture, BytesAfterTheLastGzipMember) {
  for (const Bytes& plain : TwentyPacketsInEitherFormat()) {
    const Bytes one = Gzip(plain);
    const auto then = [&](Bytes after) {
      Bytes b = one;
      b.insert(b.end(), after.begin(), after.end());
      return b;
    };
    const GzipEnding cases[] = {
        {"one stray byte", then({0x41}), "gzip: invalid header"},
        {"one stray byte of 0xff", then({0xff}), "gzip: invalid header"},
        {"two stray bytes", then({0x41, 0x42}), "gzip: invalid header"},
        {"many stray bytes", then(Bytes(5000, 0x41)), "gzip: invalid header"},
        {"the first signature byte, then another", then({0x1f, 0x00}), "gzip: invalid header"},
        {"a header with another method", then({0x1f, 0x8b, 0x07}), "gzip: invalid header"},
        {"a member's first byte, cut short", then({0x1f}), ""},
        {"a member header, cut short", then({0x1f, 0x8b, 0x08, 0x00, 0x00}), ""},
    };
    ExpectTwentyPacketsThen(cases);
  }
}

// The optional header fields, read the same way in the first member and in a later one.
TEST(ClassicPcap, GzipHeaderFieldsInEveryMember) {
  const PcapWriter w = TwentyPackets();
  const Bytes& plain = w.bytes();
  constexpr std::size_t kSplit = 300;
  // A member of `data` whose 10-byte header gets flag byte `flags` and is followed by `fields`.
  const auto member = [](const Bytes& data, std::uint8_t flags, Bytes fields) {
    Bytes b = Gzip(data);
    b[3] = flags;
    b.insert(b.begin() + 10, fields.begin(), fields.end());
    return b;
  };
  const auto with_hcrc = [](std::uint8_t flags, Bytes fields) {
    Bytes header = Gzip({});  // the header zlib writes, with the flags set
    header.resize(10);
    header[3] = flags;
    header.insert(header.end(), fields.begin(), fields.end());
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, header.data(), static_cast<uInt>(header.size())));
    fields.push_back(static_cast<std::uint8_t>(crc));
    fields.push_back(static_cast<std::uint8_t>(crc >> 8));
    return fields;
  };
  Bytes name_extra = {5, 0, 'a', 'b', 'c', 'd', 'e', 'c', 'a', 'p', '.', 'p', 'c', 'a', 'p', 0, 'h', 'i', 0};
  Bytes long_name(600, 'n');
  long_name.push_back(0);
  Bytes bad_hcrc = with_hcrc(0x0a, {'x', 0});
  bad_hcrc.back() ^= 1;
  struct Case {
    const char* intent;
    std::uint8_t flags;
    Bytes fields;
    const char* failure;  // empty: read whole
  } cases[] = {
      {"extra field, name and comment", 0x1c, name_extra, ""},
      {"header checksum", 0x0a, with_hcrc(0x0a, {'x', 0}), ""},
      {"wrong header checksum", 0x0a, bad_hcrc, "gzip: invalid header"},
      {"a reserved flag", 0x20, {}, "gzip: invalid header"},
      {"a name longer than 512 bytes", 0x08, long_name, "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    const bool valid = c.failure[0] == '\0';
    // First member.
    auto first = Open(member(plain, c.flags, c.fields));
    if (valid) {
      ASSERT_NE(first.source, nullptr) << c.intent << ": " << first.error;
      EXPECT_EQ(ReadAll(*first.source).size(), 20u) << c.intent;
    } else {
      EXPECT_EQ(first.error, std::string("failed to open pcap: ") + c.failure) << c.intent;
    }
    // Second member.
    Bytes two = Gzip(Bytes(plain.begin(), plain.begin() + kSplit));
    const Bytes rest = member(Bytes(plain.begin() + kSplit, plain.end()), c.flags, c.fields);
    two.insert(two.end(), rest.begin(), rest.end());
    auto second = OpenFile(two);  // read ahead
    ASSERT_NE(second.source, nullptr) << c.intent << ": " << second.error;
    EXPECT_EQ(ReadAll(*second.source).size(), valid ? 20u : (kSplit - 24) / 116)
        << c.intent;  // the records wholly in the first
    EXPECT_EQ(second.source->ReadFailure(), c.failure) << c.intent;
  }
}

// Bytes read like a disk file (a gzip capture is then inflated ahead), which ends cleanly or,
// as a disk or a pipe's writer can, fails after its bytes: the failure then crosses threads.
class DiskStream : public capture::ByteStream {
 public:
  DiskStream(Bytes bytes, bool fails_at_end) : bytes_(std::move(bytes)), fails_at_end_(fails_at_end) {}
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override {
    if (pos_ == bytes_.size() && fails_at_end_) {
      error_ = "read /x/in.pcap: input/output error";
      return -1;
    }
    n = std::min(n, bytes_.size() - pos_);
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  bool ReadsWithoutWaiting() const override { return true; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
  bool fails_at_end_;
};

TEST(CaptureReaders, ReadErrorAfterOpeningEndsTheStreamWithItsCause) {
  Bytes classic = PcapWriter().Add(1700000000, 0, Frame(1)).Add(1700000001, 0, Frame(2)).bytes();
  Bytes gz = Gzip(classic);
  Bytes ng = PcapngWriter().Section().Interface(1).Enhanced(0, 1, Frame(1)).Enhanced(0, 2, Frame(2)).bytes();
  Bytes gz_ng = Gzip(ng);
  struct Case {
    const char* intent;
    Bytes input;
    std::size_t delivered;
  } cases[] = {
      {"classic, inside a record", Bytes(classic.begin(), classic.end() - 10), 1},
      {"classic, between records", Bytes(classic.begin(), classic.end() - 76), 1},
      {"gzip, inside its trailer", Bytes(gz.begin(), gz.end() - 5), 2},
      {"gzip, inside zero padding",
       [&] {
         Bytes b = gz;
         b.insert(b.end(), 100, 0);
         return b;
       }(),
       2},
      {"pcapng, inside a block", Bytes(ng.begin(), ng.end() - 10), 1},
      {"gzip pcapng, inside its trailer", Bytes(gz_ng.begin(), gz_ng.end() - 5), 2},
  };
  for (const auto& c : cases) {
    std::string error;
    auto reader = capture::OpenCapture(std::make_unique<DiskStream>(c.input, true), error);
    ASSERT_NE(reader, nullptr) << c.intent << ": " << error;
    capture::PacketSource source(std::move(reader));
    auto packets = ReadAll(source);
    EXPECT_EQ(packets.size(), c.delivered) << c.intent;
    EXPECT_EQ(source.ReadFailure(), "read /x/in.pcap: input/output error") << c.intent;
  }
}

// A gzip stream inflated ahead also gives its bytes copied out, in reads of any size, and a
// member whose checksum fails ends the stream after its own last byte there too.
TEST(GzipStream, InflatedAheadAndCopiedOutInReadsOfAnySize) {
  Bytes plain(3'000'000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  constexpr std::size_t kSplit = 1'234'567;
  const Bytes first = Gzip(Bytes(plain.begin(), plain.begin() + kSplit));
  const Bytes second = Gzip(Bytes(plain.begin() + kSplit, plain.end()));
  for (bool damaged : {false, true}) {
    Bytes input = first;
    if (damaged) input[input.size() - 8] ^= 1;
    input.insert(input.end(), second.begin(), second.end());
    const Bytes want(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(damaged ? kSplit : plain.size()));
    for (std::size_t step : {1000u, 1u << 20, 5'000'000u}) {
      capture::GzipStream gz(std::make_unique<DiskStream>(input, false));
      std::string error;
      ASSERT_TRUE(gz.Open(error)) << error;
      Bytes got, buf(step);
      std::ptrdiff_t r;
      while ((r = gz.Read(buf.data(), buf.size())) > 0) got.insert(got.end(), buf.begin(), buf.begin() + r);
      EXPECT_EQ(r, damaged ? -1 : 0) << step;
      EXPECT_TRUE(got == want) << "step " << step << ": " << got.size() << " bytes of " << want.size();
      EXPECT_EQ(gz.error(), damaged ? "gzip: invalid checksum" : "") << step;
    }
  }
}

// A gzip stream cut short gives every byte its data holds, whatever the sizes of the reads
// that take them and of the pieces its input arrives in: igzip may have taken in the whole
// input while a small read left inflated bytes with it, which it hands over only when asked.
TEST(GzipStream, CutShortGivesEveryByteItsDataHolds) {
  // Input in pieces of at most `chunk` bytes, as a pipe delivers it.
  class Chunked : public capture::ByteStream {
   public:
    Chunked(Bytes b, std::size_t chunk) : b_(std::move(b)), chunk_(chunk) {}
    std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override {
      n = std::min({n, b_.size() - pos_, chunk_});
      std::memcpy(dst, b_.data() + pos_, n);
      pos_ += n;
      return static_cast<std::ptrdiff_t>(n);
    }

   private:
    Bytes b_;
    std::size_t pos_ = 0, chunk_;
  };
  // What zlib, inflating the cut input in one go, makes of it.
  const auto zlib_inflated = [](const Bytes& in) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    Bytes out(8 << 20);
    zs.next_in = const_cast<std::uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_SYNC_FLUSH);
    const std::size_t n = zs.total_out;
    inflateEnd(&zs);
    return n;
  };
  PcapWriter w;
  for (int i = 0; i < 20000; ++i) w.Add(1700000000 + i, 0, Frame(static_cast<std::uint8_t>(i * 37), 60 + i % 90));
  const Bytes& plain = w.bytes();
  const Bytes gz = Gzip(plain);
  for (std::size_t cut = 100; cut < gz.size(); cut += gz.size() / 9) {
    const Bytes input(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::size_t want = zlib_inflated(input);
    for (std::size_t chunk : {std::size_t{1} << 30, std::size_t{1000}, std::size_t{7}}) {
      for (std::size_t step : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{100}}) {
        capture::GzipStream stream(std::make_unique<Chunked>(input, chunk));
        std::string error;
        ASSERT_TRUE(stream.Open(error)) << error;
        Bytes got, buf(step);
        std::ptrdiff_t r;
        while ((r = stream.Read(buf.data(), step)) > 0) got.insert(got.end(), buf.begin(), buf.begin() + r);
        const std::string where = "cut at " + std::to_string(cut) + ", pieces of " + std::to_string(chunk) +
                                  ", reads of " + std::to_string(step);
        EXPECT_EQ(r, 0) << where << ": " << stream.error();
        EXPECT_TRUE(stream.cut_short()) << where;
        // igzip may give a byte or two more than zlib once the input is cut; never fewer, never others.
        EXPECT_GE(got.size(), want) << where;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin())) << where;
      }
    }
  }
}

// A capture that ends part-way is no failure, but the run says so: each reader tells where it
// stopped, and only then.
TEST(CaptureReaders, InputEndingPartWayIsReportedAsCutShort) {
  using capture::CutShort;
  const Bytes classic = PcapWriter().Add(1700000000, 0, Frame(1)).Add(1700000001, 0, Frame(2)).bytes();
  const std::size_t second_record = 24 + 16 + 60;
  const Bytes ng = PcapngWriter().Section().Interface(1).Enhanced(0, 1, Frame(1)).Enhanced(0, 2, Frame(2)).bytes();
  const Bytes gz = Gzip(classic);
  Bytes two_sections = ng;
  const Bytes second = PcapngWriter().Section().Interface(1).bytes();
  two_sections.insert(two_sections.end(), second.begin(), second.begin() + 20);
  const auto head = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  Bytes corrupt = Gzip(classic);
  corrupt[corrupt.size() / 2] ^= 0xFF;
  struct Case {
    const char* intent;
    Bytes input;
    CutShort where;
    std::uint64_t records;
  } cases[] = {
      {"classic, whole", classic, CutShort::kNo, 2},
      {"classic, header only", PcapWriter().bytes(), CutShort::kNo, 0},
      {"classic, inside a record header", head(classic, second_record + 7), CutShort::kInsideRecord, 1},
      {"classic, inside a record's data", head(classic, classic.size() - 1), CutShort::kInsideRecord, 1},
      {"pcapng, whole", ng, CutShort::kNo, 2},
      {"pcapng, inside a block", head(ng, ng.size() - 10), CutShort::kInsideBlock, 1},
      {"pcapng, a few bytes after the last block",
       [&] {
         Bytes b = ng;
         b.insert(b.end(), 5, 0);
         return b;
       }(),
       CutShort::kInsideBlock, 2},
      {"pcapng, inside a later section header", two_sections, CutShort::kInsideBlock, 2},
      {"gzip, whole", gz, CutShort::kNo, 2},
      {"gzip, inside its trailer: every record is there", head(gz, gz.size() - 3), CutShort::kInsideCompressedData, 2},
  };
  for (const auto& c : cases) {
    auto o = Open(c.input);
    ASSERT_NE(o.source, nullptr) << c.intent << ": " << o.error;
    ReadAll(*o.source);
    EXPECT_EQ(o.source->ReadCutShort(), c.where) << c.intent;
    EXPECT_EQ(o.source->ReadFailure(), "") << c.intent;
    EXPECT_EQ(o.source->RecordsRead(), c.records) << c.intent;
  }
  // A stream that failed is reported as a failure, not as cut short.
  for (const Bytes& input : {corrupt, head(classic, classic.size() - 10)}) {
    std::string error;
    auto reader = capture::OpenCapture(std::make_unique<DiskStream>(input, true), error);
    ASSERT_NE(reader, nullptr) << error;
    capture::PacketSource source(std::move(reader));
    ReadAll(source);
    EXPECT_NE(source.ReadFailure(), "");
    EXPECT_EQ(source.ReadCutShort(), CutShort::kNo) << source.ReadFailure();
  }
}

TEST(Pcapng, TimestampResolutionsAndOffset) {
  PcapngWriter w;
  w.Section()
      .Interface(1, 0)                                // default: microseconds
      .Interface(1, 0, {{9, {9}}})                    // nanoseconds
      .Interface(1, 0, {{9, {0x8A}}})                 // 2^-10 seconds
      .Interface(1, 0, {{9, {3}}, {14, w.U64(100)}})  // milliseconds, 100 s offset
      .Enhanced(0, 1700000000ull * 1000000 + 123456, Frame(0))
      .Enhanced(1, 1700000000ull * 1000000000 + 123456789, Frame(1))
      .Enhanced(2, 1700000000ull * 1024 + 1023, Frame(2))
      .Enhanced(3, 1700000000ull * 1000 + 7, Frame(3));
  auto o = Open(w.bytes());
  ASSERT_NE(o.source, nullptr) << o.error;
  auto p = ReadAll(*o.source);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].Timestamp(), 1700000000 * kSec + 123456000);
  EXPECT_EQ(p[1].Timestamp(), 1700000000 * kSec + 123456789);
  EXPECT_EQ(p[2].Timestamp(), 1700000000 * kSec + 1023ll * 976562);
  EXPECT_EQ(p[3].Timestamp(), 1700000100 * kSec + 7000000);
}

TEST(Pcapng, EveryInterfaceIsDeliveredWithItsOwnLinkType) {
  for (bool big : {false, true}) {
    PcapngWriter w(big);
    w.Section().Interface(1).Interface(101).Interface(276);
    w.Enhanced(0, 1, Frame(0)).Enhanced(1, 2, Frame(1)).Enhanced(2, 3, Frame(2));
    auto o = Open(w.bytes());
    ASSERT_NE(o.source, nullptr) << o.error;
    auto p = ReadAll(*o.source);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].LinkType(), 1u);
    EXPECT_EQ(p[1].LinkType(), 101u);
    EXPECT_EQ(p[2].LinkType(), 276u);
    EXPECT_EQ(p[1].Timestamp(), 2000);
  }
}

TEST(Pcapng, SimpleObsoleteAndOtherBlocks) {
  PcapngWriter w;
  w.Section().Interface(1, /*snaplen=*/64);
  w.Simple(Frame(1, 100), /*orig=*/100);  // cut to the snapshot length, no time
  w.Obsolete(0, 1700000000ull * 1000000, Frame(2));
  w.Statistics(0).Block(0x0BAD, Bytes(16, 0xEE));
  w.Enhanced(7, 5, Frame(9));  // no such interface: skipped
  w.Enhanced(0, 6, Frame(3));
  auto o = Open(w.bytes());
  ASSERT_NE(o.source, nullptr);
  auto p = ReadAll(*o.source);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].Timestamp(), capture::kZeroInstant);
  EXPECT_EQ(p[0].CaptureLength(), 64);
  EXPECT_EQ(p[1].Timestamp(), 1700000000 * kSec);
  EXPECT_EQ(p[1].Data()[0], 2);
  EXPECT_EQ(p[2].Data()[0], 3);
  EXPECT_EQ(o.source->RecordsRead(), 4u);
}

TEST(Pcapng, NewSectionStartsAnEmptyInterfaceList) {
  PcapngWriter w;
  w.Section().Interface(1).Enhanced(0, 1, Frame(1));
  PcapngWriter second(/*big_endian=*/true);
  second.Section().Enhanced(0, 2, Frame(8)).Interface(101).Enhanced(0, 3, Frame(2));
  Bytes b = w.bytes();
  b.insert(b.end(), second.bytes().begin(), second.bytes().end());
  auto o = Open(b);
  ASSERT_NE(o.source, nullptr);
  auto p = ReadAll(*o.source);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].Data()[0], 2);
  EXPECT_EQ(p[1].LinkType(), 101u);
}

TEST(Pcapng, BlocksCutShortOrMisframedEndTheStream) {
  Bytes b = PcapngWriter().Section().Interface(1).Enhanced(0, 1, Frame(1)).Enhanced(0, 2, Frame(2)).bytes();
  Bytes cut(b.begin(), b.end() - 5);
  auto o = Open(cut);
  ASSERT_NE(o.source, nullptr);
  EXPECT_EQ(ReadAll(*o.source).size(), 1u);
  EXPECT_EQ(o.source->ReadFailure(), "");

  Bytes bad = PcapngWriter().Section().Interface(1).Enhanced(0, 1, Frame(1)).bytes();
  Bytes tail = {6, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};  // a block length below the minimum
  bad.insert(bad.end(), tail.begin(), tail.end());
  auto o2 = Open(bad);
  ASSERT_NE(o2.source, nullptr);
  EXPECT_EQ(ReadAll(*o2.source).size(), 1u);
  EXPECT_EQ(o2.source->ReadFailure(), "pcapng: block of type 0x6 has a total length of 4 bytes");

  // A later section that cannot be read is damage too.
  Bytes later = PcapngWriter().Section().Interface(1).Enhanced(0, 1, Frame(1)).bytes();
  Bytes v2 = PcapngWriter().Section(2, 0).Interface(1).Enhanced(0, 2, Frame(2)).bytes();
  later.insert(later.end(), v2.begin(), v2.end());
  auto o3 = Open(later);
  ASSERT_NE(o3.source, nullptr);
  EXPECT_EQ(ReadAll(*o3.source).size(), 1u);
  EXPECT_EQ(o3.source->ReadFailure(), "Unknown pcapng Version in Section Header");
}

TEST(PacketSource, DeliversEveryPacketInOrderPastTheQueueCapacity) {
  PcapWriter w;
  const int n = 5000;
  for (int i = 0; i < n; ++i) w.Add(1700000000, i, Frame(static_cast<std::uint8_t>(i), 64 + i % 1500));
  auto o = Open(w.bytes());
  ASSERT_NE(o.source, nullptr);
  capture::PacketBatch batch;
  int i = 0;
  while (o.source->PopBatch(batch)) {
    EXPECT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), capture::PacketSource::kBatchPackets);
    for (const Packet& p : batch.packets) {
      ASSERT_LT(i, n);
      ASSERT_EQ(p.Timestamp(), 1700000000 * kSec + i * 1000ll);
      ASSERT_EQ(p.CaptureLength(), 64 + i % 1500);
      ASSERT_EQ(p.Data()[p.CaptureLength() - 1], static_cast<std::uint8_t>(i));
      ++i;
    }
    o.source->Recycle(std::move(batch));
  }
  EXPECT_EQ(i, n);
  EXPECT_EQ(o.source->RecordsRead(), static_cast<std::uint64_t>(n));
  EXPECT_FALSE(o.source->PopBatch(batch));
}

TEST(PacketSource, BatchesOutliveTheSourceAndLaterReads) {
  // Batches kept while many more slabs are read, and after the source has gone, keep their
  // packets' bytes; the others are given back and their slabs written again.
  PcapWriter w;
  for (int i = 0; i < 3000; ++i) w.Add(1700000000, 0, Frame(static_cast<std::uint8_t>(i * 7), 1500));
  std::vector<capture::PacketBatch> kept;
  std::vector<int> firsts;
  {
    auto o = Open(w.bytes());
    ASSERT_NE(o.source, nullptr);
    capture::PacketBatch batch;
    int i = 0, batches = 0;
    while (o.source->PopBatch(batch)) {
      const int first = i;
      i += static_cast<int>(batch.size());
      if (batches++ % 3 == 0) {
        firsts.push_back(first);
        kept.push_back(std::move(batch));
      } else {
        o.source->Recycle(std::move(batch));
      }
    }
    ASSERT_EQ(i, 3000);
  }
  ASSERT_GE(kept.size(), 3u);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    for (std::size_t j = 0; j < kept[k].size(); ++j) {
      const auto d = kept[k].packets[j].Data();
      const auto tag = static_cast<std::uint8_t>((firsts[k] + static_cast<int>(j)) * 7);
      ASSERT_EQ(std::count(d.begin(), d.end(), tag), 1500) << firsts[k] + static_cast<int>(j);
    }
  }
}

// Batches hold the slabs of their packets: bytes stay put while a batch is held, however far
// the reader reads meanwhile, and batches given back are filled again.
TEST(PacketSource, BatchesKeepTheirBytesUntilGivenBack) {
  PcapWriter w;
  for (int i = 0; i < 4000; ++i) w.Add(1700000000, 0, Frame(static_cast<std::uint8_t>(i * 7), 1500));
  auto o = Open(w.bytes());
  ASSERT_NE(o.source, nullptr);
  std::vector<capture::PacketBatch> held;
  capture::PacketBatch b;
  int i = 0;
  const auto check = [](const capture::PacketBatch& batch, int first) {
    for (std::size_t k = 0; k < batch.size(); ++k) {
      auto d = batch.packets[k].Data();
      const std::uint8_t tag = static_cast<std::uint8_t>((first + static_cast<int>(k)) * 7);
      ASSERT_EQ(std::count(d.begin(), d.end(), tag), 1500) << first + static_cast<int>(k);
    }
  };
  std::vector<int> firsts;
  while (o.source->PopBatch(b)) {
    EXPECT_LE(b.size(), capture::PacketSource::kBatchPackets);
    EXPECT_FALSE(b.slabs.empty());
    firsts.push_back(i);
    i += static_cast<int>(b.size());
    held.push_back(std::move(b));
    b = capture::PacketBatch();
    // Every other batch is given back at once; the rest are held to the end.
    if (held.size() % 2 == 0) {
      check(held.back(), firsts.back());
      o.source->Recycle(std::move(held.back()));
      held.pop_back();
      firsts.pop_back();
    }
  }
  EXPECT_EQ(i, 4000);
  for (std::size_t k = 0; k < held.size(); ++k) check(held[k], firsts[k]);
}

// A regular file is mapped a window at a time: records that straddle windows, the window
// after the first read and a record cut short at the end come out as through a pipe.
TEST(PacketSource, MappedFileDeliversWhatAPipeDelivers) {
  PcapWriter w;
  for (int i = 0; i < 12000; ++i) w.Add(1700000000 + i, 0, Frame(static_cast<std::uint8_t>(i), 60 + (i * 37) % 1400));
  Bytes bytes = w.bytes();
  bytes.resize(bytes.size() - 10);  // the last record is cut short
  ASSERT_GT(bytes.size(), 2 * capture::SlabReader::kWindowSize);
  testsupport::TempDir dir;
  {
    std::FILE* f = std::fopen(dir.File("in.pcap").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const int fd = ::open(dir.File("in.pcap").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string error;
  auto mapped = core::openPacketSource(fd, error);
  ASSERT_NE(mapped, nullptr) << error;
  const Delivered from_file = ReadAll(*mapped);
  EXPECT_EQ(mapped->ReadFailure(), "");
  mapped.reset();
  ::close(fd);
  auto piped = Open(bytes);
  ASSERT_NE(piped.source, nullptr);
  const Delivered from_pipe = ReadAll(*piped.source);
  ASSERT_EQ(from_file.size(), 11999u);
  ASSERT_EQ(from_pipe.size(), from_file.size());
  for (std::size_t i = 0; i < from_file.size(); ++i) {
    ASSERT_EQ(from_file[i].Timestamp(), from_pipe[i].Timestamp()) << i;
    ASSERT_TRUE(std::ranges::equal(from_file[i].Data(), from_pipe[i].Data())) << i;
  }
}

TEST(PacketSource, StopsEarlyWithoutReadingToTheEnd) {
  PcapWriter w;
  for (int i = 0; i < 20000; ++i) w.Add(1700000000, 0, Frame(1, 200));
  capture::PacketBatch batch;  // held past the source's end
  auto o = Open(w.bytes());
  ASSERT_NE(o.source, nullptr);
  ASSERT_TRUE(o.source->PopBatch(batch));
  o.source.reset();  // joins the reader thread, which waits on a full queue
  SUCCEED();
}

TEST(PacketSource, UnstartedSourceIsDestroyedCleanly) {
  auto o = Open(PcapWriter().Add(1, 0, Frame(1)).bytes());
  ASSERT_NE(o.source, nullptr);
}

}  // namespace
