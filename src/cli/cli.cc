#include "cli/cli.h"

#include <cstdio>
#include <cstring>

#include "core/driver.h"

namespace cli {

int Main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("flowsift %s\n", "0.8.0");
    return 0;
  }
  return 1;
}

}  // namespace cli
