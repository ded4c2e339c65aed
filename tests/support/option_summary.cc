/*
 * Returns, as one literal, the exact option summary that -h prints, with the program name spliced
 * in after "Usage of". Tests compare output against it byte for byte, so any change to an option's
 * wording or default must be mirrored here.
 */
#include "support/option_summary.h"

namespace testsupport {

std::string OptionSummaryText(const std::string& program) {
  // Each option has a name line indented by two spaces, then a line of four spaces and a tab with
  // its description. Long descriptions are split across adjacent literals without adding a break.
  return "Usage of " + program +
         ":\n"
         "  -all-quic-versions\n"
         "    \talso name QUIC flows from the client Initials of QUIC version 2 and the IETF drafts 23 to 34\n"
         "  -dns-names\n"
         "    \tfill DNSName, DNSDelta and DNSCandidates from the DNS answers each flow's client received\n"
         "  -flow-stats\n"
         "    \tappend each flow's five-tuple parts, duration, and packets, IP bytes, payload bytes and TCP flags per "
         "direction to the flows CSV\n"
         "  -min-flow-duration-seconds float\n"
         "    \tdrop flows shorter than this duration in seconds, with their packet rows\n"
         "  -min-flow-packets int\n"
         "    \tdrop flows with fewer than this many packets, with their packet rows (default 3)\n"
         "  -timestamp-ceiling time\n"
         "    \tleave out packets captured after this time: a date (2030-01-01), a UTC date-time "
         "(2030-01-01T12:00:00Z) or Unix seconds (default 24 hours after the run starts)\n"
         "  -timestamp-floor time\n"
         "    \tleave out packets captured at or before this time: a date (2010-01-01), a UTC date-time "
         "(2010-01-01T12:00:00Z) or Unix seconds (default 2020-01-01T00:00:00Z)\n"
         "  -tls-fingerprints\n"
         "    \tappend the JA3 and JA4 fingerprints of each flow's own ClientHello to the flows CSV\n";
}

}  // namespace testsupport
