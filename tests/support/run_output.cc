/*
 * Shared helpers for the end-to-end tests: regex quoting and a deterministic mixed capture indexed
 * by frame number.
 */
#include "support/run_output.h"

#include <regex>

#include "support/dns_builder.h"

namespace testsupport {

std::string EscapeRegex(const std::string& s) {
  // $& is the whole match, so each metacharacter gets a backslash, and "a.b" becomes "a\.b".
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

Bytes MixedFrame(int i) {
  // Frames 9, 29, ... are queries and frames 19, 39, ... are answers. Since i/20 gives each pair
  // the same id and name, every answer matches its query.
  if (i % 10 == 9) {
    const auto id = static_cast<std::uint16_t>(i / 20);
    const std::string name = "host" + std::to_string(i / 20) + ".example";
    if ((i / 10) % 2 == 0) {
      return EthUdp("10.0.0.1", "10.0.0.53", 5353, 53, DnsMessage().Query().Id(id).Question(name).Build());
    }
    return EthUdp("10.0.0.53", "10.0.0.1", 53, 5353, DnsMessage().Id(id).Question(name).A(name, "192.0.2.7").Build());
  }
  const Bytes payload(40 + i % 50, static_cast<std::uint8_t>(i));
  return EthTcp("10.0.0.1", "10.0.0.2", static_cast<std::uint16_t>(20000 + i / 4), 443, static_cast<std::uint32_t>(i),
                kAck, payload);
}

std::uint32_t MixedSecond(int i) { return 1700000000 + static_cast<std::uint32_t>(i / 1000); }
std::uint32_t MixedMicros(int i) { return static_cast<std::uint32_t>(i % 1000) * 1000; }

}  // namespace testsupport
