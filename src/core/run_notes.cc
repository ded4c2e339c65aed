/*
 * Builds the standard-error notes of a finished run, each returned empty when there is nothing to
 * report, and formats instants with any nonzero fraction of a second for those notes.
 */
#include "core/run_notes.h"

#include "capture/packet.h"
#include "core/diagnostics.h"

namespace core {

std::string TimeText(capture::Instant t) {
  std::string text = JsonTimeText(t);
  if (t == capture::kZeroInstant || t % capture::kSecond == 0) return text;
  std::int64_t nanos = t % capture::kSecond;
  // The C++ remainder keeps the sign of t, so a negative one is moved up into [0, kSecond):
  // -750000000 becomes 250000000.
  if (nanos < 0) nanos += capture::kSecond;
  // Adding a second before dropping the leading digit zero-pads to nine digits: 250000000 gives
  // 1250000000, then 250000000.
  std::string digits = std::to_string(nanos + capture::kSecond).substr(1);  // nine digits
  // Trailing zeros go: 250000000 becomes 25; nanos is nonzero here, so some digit survives.
  digits.erase(digits.find_last_not_of('0') + 1);
  // Goes in before the last character, the zone letter.
  text.insert(text.size() - 1, "." + digits);
  return text;
}

std::string LeftOutLine(std::uint64_t left_out, std::uint64_t after_ceiling, std::uint64_t with_five_tuple,
                        capture::Instant floor, capture::Instant ceiling) {
  if (left_out == 0) return {};
  std::string line = "left out " + std::to_string(left_out) + " of " + std::to_string(with_five_tuple) +
                     " packets with a TCP or UDP five-tuple: captured at or before " + TimeText(floor);
  if (ceiling != capture::kZeroInstant) line += " or after " + TimeText(ceiling);
  // No packet came after the ceiling, so every left-out one missed the floor.
  if (after_ceiling == 0) {
    line += "; --timestamp-floor moves the first bound";
  } else if (after_ceiling == left_out) {
    line += "; --timestamp-ceiling moves the second bound";
  } else {
    line += "; --timestamp-floor moves the first bound, --timestamp-ceiling the second";
  }
  return line;
}

std::string UndecodedLinkTypeLine(std::uint32_t link_type, std::uint64_t records) {
  if (records == 0) return {};
  return "left out " + std::to_string(records) + (records == 1 ? " record" : " records") + " of link type " +
         std::to_string(link_type) + " (" + capture::LinkTypeName(link_type) + "), which flowsift does not decode";
}

std::string CutShortLine(capture::CutShort where, std::uint64_t records_read) {
  const char* inside = nullptr;
  switch (where) {
    case capture::CutShort::kNo: return {};
    case capture::CutShort::kInsideRecord: inside = "a record"; break;
    case capture::CutShort::kInsideBlock: inside = "a block"; break;
    case capture::CutShort::kInsideCompressedData: inside = "its gzip data"; break;
  }
  return std::string("capture ends inside ") + inside + " (cut short) after " + std::to_string(records_read) +
         (records_read == 1 ? " record" : " records");
}

}  // namespace core
