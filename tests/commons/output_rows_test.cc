/*
 * Tests the CSV text of the merged-flow, packet and DNS row records. Flow and DNS rows go through
 * RowText, which writes one row to a file and reads the whole file back, so each expected text
 * ends with the newline. Packet records are instead formatted straight into a buffer and checked
 * against their fixed room.
 */
#include "commons/output_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "support/csv_file.h"
#include "support/fixtures.h"

namespace {

// Nanoseconds per second; a time such as 1700000000 * kSec + 123456000 prints as
// 1700000000.123456.
constexpr std::int64_t kSec = 1'000'000'000;

commons::FiveTuple V4Tuple() {
  commons::FiveTuple t;
  t.ClientIP = commons::IPAddress::FromBytes(testsupport::IpAddr("192.0.2.10"));
  t.ServerIP = commons::IPAddress::FromBytes(testsupport::IpAddr("198.51.100.9"));
  t.ClientPort = 51514;
  t.ServerPort = 443;
  t.Protocol = 6;
  return t;
}

// Writes one row to a fresh file in a temporary directory and returns the file's text. If the file
// can't be opened it returns empty text, which then fails the caller's comparison. Close must
// return empty text.
template <typename Row>
std::string RowText(const Row& row) {
  testsupport::TempDir dir;
  auto w = testsupport::OpenCsvFile(dir.File("r.csv"));
  if (!w) return {};
  row.WriteTo(*w);
  EXPECT_EQ(w->Close(), "");
  return testsupport::ReadFile(dir.File("r.csv"));
}

TEST(RowRecords, MergedFlowsRow) {
  commons::FiveTuple t = V4Tuple();
  commons::SaveFlow f;
  f.FlowId = 12;
  f.FiveTuple = &t;
  f.StartTime = 1700000000LL * kSec + 123456000;
  f.EndTime = 1700000003LL * kSec + 500000000;
  f.SNI = "nan";
  f.ALPN = "nan";
  f.Reason = "no_clienthello";
  EXPECT_EQ(RowText(f),
            "12,192.0.2.10:51514->198.51.100.9:443->(Protocol: 6),1700000000.123456,1700000003.500000,nan,"
            "nan,,,,no_clienthello,0\n");

  // Screening and quoting of the text cells; the unsigned counter never turns negative.
  f.SNI = "a,b";
  f.ALPN = "h2\t";
  f.Reason = "\\.";
  f.ImplausibleTsSkipped = 4294967295u;
  // The SNI holding a comma is quoted, the ALPN holding a tab is written as nan, and the reason
  // beginning with a backslash and a dot is quoted.
  EXPECT_EQ(RowText(f),
            "12,192.0.2.10:51514->198.51.100.9:443->(Protocol: 6),1700000000.123456,1700000003.500000,\"a,b\","
            "nan,,,,\"\\.\",4294967295\n");
  f.SNI = "";
  f.ALPN = "h2";
  f.Reason = "carry";
  f.ImplausibleTsSkipped = 0;
  // An empty SNI gives an empty cell, not nan.
  EXPECT_EQ(RowText(f),
            "12,192.0.2.10:51514->198.51.100.9:443->(Protocol: 6),1700000000.123456,1700000003.500000,,h2,,,,"
            "carry,0\n");
}

TEST(RowRecords, Ipv6TupleIsNeitherBracketedNorQuoted) {
  commons::FiveTuple t;
  t.ClientIP = commons::IPAddress::FromBytes(testsupport::IpAddr("2001:db8::1"));
  t.ServerIP = commons::IPAddress::FromBytes(testsupport::IpAddr("2001:db8::2"));
  t.ClientPort = 1;
  t.ServerPort = 443;
  t.Protocol = 17;
  commons::SaveFlow f;
  f.FiveTuple = &t;
  f.StartTime = f.EndTime = 1700000000LL * kSec;
  f.SNI = f.ALPN = "nan";
  f.Reason = "not_tls";
  EXPECT_EQ(RowText(f),
            "0,2001:db8::1:1->2001:db8::2:443->(Protocol: 17),1700000000.000000,1700000000.000000,nan,nan,,,,"
            "not_tls,0\n");
}

// Packet records are formatted into fixed room: the widest values of every cell must fit it.
TEST(RowRecords, PacketRows) {
  // The minimum int64 is the widest value for every cell, a sign and 19 digits. As a time it
  // prints -9223372036.854776, its nanoseconds rounded to microseconds.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    commons::SavePacket row;
    const char* want;
  } cases[] = {
      {{12, 74, 1700000000LL * kSec + 123456000, 1}, "12,74,1700000000.123456,1\n"},
      {{0, 0, 0, 0}, "0,0,0.000000,0\n"},
      {{kMin, kMin, kMin, 255}, "-9223372036854775808,-9223372036854775808,-9223372036.854776,255\n"},
  };
  for (const Case& c : cases) {
    // Eight spare bytes filled with '#' let a write past kMaxRecord show up as a changed byte at
    // that index.
    char buf[commons::SavePacket::kMaxRecord + 8];
    std::memset(buf, '#', sizeof buf);
    char* end = c.row.Format(buf);
    ASSERT_LE(static_cast<std::size_t>(end - buf), commons::SavePacket::kMaxRecord) << c.want;
    EXPECT_EQ(std::string(buf, end), c.want);
    EXPECT_EQ(buf[commons::SavePacket::kMaxRecord], '#') << "wrote past its room";
  }
}

TEST(RowRecords, DnsRows) {
  commons::SaveDnsObs d{"2001:db8::5", "www.example.com", 1700000000LL * kSec + 1000};
  EXPECT_EQ(RowText(d), "2001:db8::5,www.example.com,1700000000.000001\n");
  d.CanonicalName = "bad\nname";
  d.IP = "";
  // A name holding a newline is written as nan, and an empty IP as an empty cell.
  EXPECT_EQ(RowText(d), ",nan,1700000000.000001\n");
}

}  // namespace
