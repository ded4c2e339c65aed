// What the end-to-end tests share: the start of a logged line, regular-expression quoting, and
// a small mixed capture whose frames feed all three CSVs.
#pragma once

#include <cstdint>
#include <string>

#include "support/fixtures.h"

namespace testsupport {

// The local date and time in front of every logged line, as a regular expression.
inline const std::string kLogPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// `s` with every character that means something in a regular expression escaped.
std::string EscapeRegex(const std::string& s);

// Frame `i` of a small mixed capture: TCP flows of four packets, and every tenth frame a DNS
// query or its answer, so that all three CSVs get rows. The DNS rows differ in length, so a cut
// at a fixed byte count falls inside one.
Bytes MixedFrame(int i);
// The capture time of frame `i`: a thousand frames a second, from 2023-11-14.
std::uint32_t MixedSecond(int i);
std::uint32_t MixedMicros(int i);

}  // namespace testsupport
