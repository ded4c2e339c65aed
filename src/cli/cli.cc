#include "cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "cli/literals.h"
#include "cli/speedups.h"
#include "core/diagnostics.h"
#include "core/driver.h"

namespace cli {

namespace {

void WriteTo(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

}  // namespace

unsigned ReserveStandardDescriptors() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) closed |= 1u << fd;
  }
  // Each open takes the lowest free number, the closed ones in turn.
  for (int fd = 0; fd <= 2; ++fd) {
    if ((closed & (1u << fd)) == 0) continue;
    const int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) ::close(got);
  }
  return closed;
}

int Main(int argc, char** argv, unsigned closed_standard) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Only the very first argument can ask for the version; elsewhere the option parser judges it.
  if (!args.empty() && (args[0] == "--version" || args[0] == "-v")) {
    std::printf("flowsift %s\n", core::kProducerVersion);
    return 0;
  }

  // The defaults shown in the summary and taken for options left out.
  Options defaults;
  defaults.min_flow_packets = core::kDefaultMinFlowPackets;
  defaults.min_flow_duration_seconds = static_cast<double>(core::kDefaultMinFlowDuration) / 1e9;
  defaults.timestamp_floor = core::kDefaultEpochFloor;

  const ParseResult parsed = ParseOptions(args, defaults);
  // An empty argument vector is possible under execve; the summary then names nothing.
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  switch (parsed.status) {
    case ParseStatus::kHelp: WriteTo(stderr, OptionSummary(program, defaults)); return 0;
    case ParseStatus::kError: WriteTo(stderr, parsed.message + "\n" + OptionSummary(program, defaults)); return 2;
    // The line says all there is to fix; the summary would bury it.
    case ParseStatus::kRefused: WriteTo(stderr, parsed.message + "\n"); return 2;
    case ParseStatus::kOk: break;
  }

  core::RunSettings settings;
  settings.standard_input_closed = (closed_standard & 1u) != 0;
  settings.min_flow_packets = parsed.options.min_flow_packets;
  settings.min_flow_duration = SecondsToDuration(parsed.options.min_flow_duration_seconds);
  settings.all_quic_versions = parsed.options.all_quic_versions;
  settings.dns_names = parsed.options.dns_names;
  settings.flow_stats = parsed.options.flow_stats;
  settings.tls_fingerprints = parsed.options.tls_fingerprints;
  settings.epoch_floor = parsed.options.timestamp_floor;
  settings.future_ceiling = parsed.options.timestamp_ceiling;
  // A benchmark that names a speed-up wrongly would measure nothing: refused.
  if (const std::string why = TurnOffSpeedups(std::getenv(kSpeedupsOffVariable), settings.concurrency); !why.empty()) {
    WriteTo(stderr, why + "\n");
    return 2;
  }

  const std::optional<RunPaths> paths = PathsFromPositional(parsed.positional);
  if (!paths) {
    WriteTo(stderr, UsageLines());
    return 1;
  }
  // Before the run opens anything: a file named after a device would be made beside it.
  if (const std::string why = RefusedDerivedPaths(parsed.positional); !why.empty()) {
    WriteTo(stderr, why + "\n");
    return 2;
  }
  return core::Drive(paths->input_pcap_file, paths->output_flows_path, paths->output_packets_path, paths->dns_obs_path,
                     paths->diagnostics_path, settings);
}

}  // namespace cli
