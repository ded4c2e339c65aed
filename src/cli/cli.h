// The command line: version request, options, positional paths, then one run.
#pragma once

namespace cli {

// Handles the whole command line and returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace cli
