#include "core/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "capture/os_error.h"

namespace core {

void LogLine(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  capture::WriteFully(STDERR_FILENO, line.data(), line.size());  // nowhere left to report a failure
}

void LogFatal(std::string_view msg) {
  LogLine(msg);
  std::_Exit(1);
}

}  // namespace core
