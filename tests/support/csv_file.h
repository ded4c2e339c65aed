// A CSV writer on a file of the test's own, as a run opens its outputs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "commons/csv_writer.h"

namespace testsupport {

// Creates or truncates `path` and returns a writer that owns it (closed by its Close()); null,
// with the test failed, when the file cannot be opened.
inline std::unique_ptr<commons::CsvWriter> OpenCsvFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<commons::CsvWriter>(fd, true, path);
}

}  // namespace testsupport
