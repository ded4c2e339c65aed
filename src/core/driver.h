// One whole run: capture in, three CSVs and the diagnostics JSON out.
#pragma once

#include <string>

namespace core {

// Runs the pipeline over the capture at `pcap_file_path` ("-" for standard input).
// Fatal start-up failures are logged and end the process with status 1. Returns the
// process status for a completed run.
int Drive(const std::string& pcap_file_path, const std::string& flow_save_path,
          const std::string& packets_save_path, const std::string& dns_obs_save_path,
          const std::string& diagnostics_save_path);

}  // namespace core
