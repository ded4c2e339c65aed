// The text of the flow-stats cells: Duration agrees with the two time texts, and the flags
// text spells the bits seen.
#include "commons/flow_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "commons/cell_text.h"

namespace {

using commons::FiveTuple;
using commons::FlowStats;
using commons::Instant;

std::string TimeText(Instant t) {
  char buf[commons::kCsvTimeMax];
  return {buf, static_cast<std::size_t>(commons::FormatCsvTime(buf, t) - buf)};
}

// The microseconds of a time text such as "12.000003".
long long Micros(const std::string& text) {
  const std::size_t dot = text.find('.');
  return std::stoll(text.substr(0, dot)) * 1000000 + std::stoll(text.substr(dot + 1));
}

TEST(FlowStatsCells, DurationIsTheDifferenceOfTheTimeTexts) {
  struct Case {
    const char* intent;
    Instant start, end;
    const char* duration;
  } cases[] = {
      {"microsecond times", 1700000000'000001000, 1700000000'500003000, "0.500002"},
      {"one packet", 1700000000'123456789, 1700000000'123456789, "0.000000"},
      // 1.2 us apart, yet the texts show 1 and 3 us: the difference of the texts, not of the times.
      {"nanosecond times rounded apart", 1400, 2600, "0.000002"},
      {"nanosecond times rounded together", 1100, 1400, "0.000000"},
      {"hours", 1700000000'000000000, 1700003600'999999999, "3601.000000"},
  };
  FiveTuple ft;
  FlowStats stats;
  commons::FlowStatsCellRoom room;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::string duration(commons::FlowStatsCells(ft, c.start, c.end, stats, room)[5]);
    EXPECT_EQ(duration, c.duration);
    EXPECT_EQ(Micros(duration), Micros(TimeText(c.end)) - Micros(TimeText(c.start)));
  }
}

TEST(FlowStatsCells, FlagsSpellTheBitsSeenAndOnlyForTcp) {
  FiveTuple ft;
  ft.Protocol = 6;
  FlowStats stats;
  stats.TcpFlags[0] = 0x13;  // ACK, SYN, FIN
  stats.TcpFlags[1] = 0xFF;
  commons::FlowStatsCellRoom room;
  auto cells = commons::FlowStatsCells(ft, 0, 0, stats, room);
  EXPECT_EQ(cells[12], "...A..SF");
  EXPECT_EQ(cells[13], "CEUAPRSF");
  stats.TcpFlags[0] = 0;
  cells = commons::FlowStatsCells(ft, 0, 0, stats, room);
  EXPECT_EQ(cells[12], "........");
  ft.Protocol = 17;
  cells = commons::FlowStatsCells(ft, 0, 0, stats, room);
  EXPECT_EQ(cells[12], "");
  EXPECT_EQ(cells[13], "");
}

}  // namespace
