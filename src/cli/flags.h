// The options, their parser and summary, and the paths taken from the positional arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/instant.h"

namespace cli {

struct Options {
  std::int64_t min_flow_packets = 0;
  double min_flow_duration_seconds = 0;
  capture::Instant timestamp_floor = 0;
  capture::Instant timestamp_ceiling = capture::kZeroInstant;  // unset: 24 hours after the run starts
  bool all_quic_versions = false;
  bool dns_names = false;
  bool flow_stats = false;
  bool tls_fingerprints = false;
};

enum class ParseStatus {
  kOk,     // options read; `positional` holds the rest
  kHelp,   // -h / -help asked for the summary
  kError,  // `message` says what is wrong (without line feed)
  // A file name that is almost certainly a slip (an option after the capture path, "-" as an
  // output, a sixth name): `message` is the whole complaint (without line feed). Taken as it
  // stands it would create a stray output, or leave an option or a file unused.
  kRefused,
};

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string message;
  Options options;
  std::vector<std::string> positional;
};

// Reads options from the left of `args` (the arguments after the program name), starting from
// `defaults`, and stops at the first argument that is not an option ("-" alone is not one; "--"
// ends the options and is dropped). Accepted forms: -name value, -name=value, and the same with
// two dashes; a later occurrence overrides an earlier one. A switch takes no separate value:
// -name alone sets it, and -name=value takes 1, 0, t, f, T, F, true, false, TRUE, FALSE, True
// or False.
//
// The positional arguments are the file names. After the first (the capture path, which may be
// "-" for standard input), these are refused, the first one found in argument order:
// - one of the defined options in any of those forms, or -h, --h, -help, --help, -v, --version;
// - any other argument that begins with "-", unless "--" came before the file names;
// - "-" itself, which would name a file "-" rather than standard output;
// - a sixth file name.
// A negative minimum, and a ceiling at or before the floor, are errors like a value out of range.
ParseResult ParseOptions(const std::vector<std::string>& args, const Options& defaults);

// "Usage of <program>:" followed by one entry per option in name order; an option whose default
// is not zero shows it.
std::string OptionSummary(std::string_view program, const Options& defaults);

// The lines printed when required paths are missing.
std::string UsageLines();

struct RunPaths {
  std::string input_pcap_file;
  std::string output_flows_path;
  std::string output_packets_path;
  std::string dns_obs_path;
  std::string diagnostics_path;
};

// Capture, flows and packets paths are required; the DNS observations and diagnostics paths
// default to the flows path with ".dns_obs.csv" / ".diagnostics.json" appended (ParseOptions
// refuses more than five). Empty when fewer than three are given.
std::optional<RunPaths> PathsFromPositional(const std::vector<std::string>& positional);

// Why the DNS observations or diagnostics path cannot be derived from the flows path of
// `positional` (three or four file names, the flows path a device, a FIFO or a name in /dev or
// /proc), naming the file name to add; empty when it can or when both are given. Looks at the
// file system but opens nothing.
std::string RefusedDerivedPaths(const std::vector<std::string>& positional);

}  // namespace cli
