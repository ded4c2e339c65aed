// What a completed run tells on standard error about the part of the capture it did not use:
// packets left out for their capture time, records of link types it does not decode, and a
// capture that ends part-way. Neither changes
// the exit status: both are common in real captures, and the outputs hold everything else.
#pragma once

#include <cstdint>
#include <string>

#include "capture/instant.h"
#include "capture/record_reader.h"

namespace core {

// "left out N of M packets with a TCP or UDP five-tuple: captured at or before <floor> or
// after <ceiling>; --timestamp-floor moves the first bound", or empty when N is 0. The end
// names the option of the bound the packets missed: "--timestamp-ceiling moves the second
// bound" when `after_ceiling` (of the N) are all of them, "--timestamp-floor moves the first
// bound, --timestamp-ceiling the second" when some are. Both bounds are written with their
// fraction of a second, when they have one.
std::string LeftOutLine(std::uint64_t left_out, std::uint64_t after_ceiling, std::uint64_t with_five_tuple,
                        capture::Instant floor, capture::Instant ceiling);

// "capture ends inside a record (cut short) after N records" (a block for pcapng, its gzip
// data for a compressed capture that ends between two records), or empty for CutShort::kNo.
std::string CutShortLine(capture::CutShort where, std::uint64_t records_read);

// "left out N records of link type 105 (IEEE802_11), which flowsift does not decode" ("unknown"
// in place of a name it does not know), or empty when N is 0.
std::string UndecodedLinkTypeLine(std::uint32_t link_type, std::uint64_t records);

// RFC 3339 in UTC with the fraction of a second when there is one, trailing zeros dropped:
// "2020-01-01T00:00:00Z", "2010-01-01T12:00:00.25Z".
std::string TimeText(capture::Instant t);

}  // namespace core
