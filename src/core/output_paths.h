// Start-up check that no output of a run overwrites the capture or another output.
#pragma once

#include <string>
#include <vector>

namespace core {

// Compares the capture (open as `capture_fd`, named `capture_path`) with every output path,
// and the outputs with each other, before any of them is created or truncated. Paths that
// exist are the same file when they have the same device and inode, whatever their spelling,
// hard links or symbolic links; paths that do not exist yet when their normalised absolute
// paths are equal. Outputs that exist and are not regular files (/dev/null, a FIFO) may be
// shared. Returns the message for the first clash, empty when there is none.
struct OutputPath {
  std::string path;
  std::string note;  // appended to the path in the message, e.g. " (temporary file of x.json)"
};
std::string FindOutputClash(int capture_fd, const std::string& capture_path, const std::vector<OutputPath>& outputs);

}  // namespace core
