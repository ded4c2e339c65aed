// The text of one CSV cell: screening of names, the time text, and when a cell is quoted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/capture_time.h"

namespace commons {

// "nan" when `s` holds a byte below 0x20 or 0x7F or is not well-formed UTF-8, else `s` itself.
// Names are written as the capture gave them as long as a CSV reader can take them: one cell a
// reader cannot decode makes it refuse the whole file.
std::string_view csvSafe(std::string_view s);

// Longest CSV time text: a sign, up to 10 integer digits, the point and six decimals.
inline constexpr std::size_t kCsvTimeMax = 24;
// Writes the CSV time text of `t` (Unix seconds with six decimals, reached through the
// 64-bit float steps n -> double -> /1e9 and rounded half to even) at `out`; returns the end.
char* FormatCsvTime(char* out, Instant t);
// The microseconds the CSV time text of `t` shows, with its sign: the text is exactly this count.
std::int64_t CsvTimeMicros(Instant t);
// Writes `micros` microseconds as seconds with six decimals, as a CSV time text is written;
// returns the end. At most kCsvTimeMax bytes.
char* FormatMicrosAsSeconds(char* out, std::int64_t micros);

// True when the cell must be written between double quotes.
bool CsvFieldNeedsQuotes(std::string_view field);

}  // namespace commons
