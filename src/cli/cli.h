// The command line: version request, options, positional paths, then one run.
#pragma once

namespace cli {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file or
// descriptor of the run takes a standard stream's number: a log line would land in an output,
// or the capture be read from a descriptor of the run's own. Returns the closed ones, bit i for
// descriptor i. Call it first thing in main, before anything opens a descriptor.
unsigned ReserveStandardDescriptors();

// Handles the whole command line and returns the process's exit status. `closed_standard`
// is what ReserveStandardDescriptors returned.
int Main(int argc, char** argv, unsigned closed_standard = 0);

}  // namespace cli
