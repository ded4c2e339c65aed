#include "cli/cli.h"

#ifdef FLOWSIFT_JEMALLOC
// jemalloc reads its options from this symbol before main. One arena for all threads: with
// more, each thread takes a fresh arena on its first allocation, and when that allocation
// meets an address-space limit jemalloc goes on with no arena and crashes, where one arena
// made at start-up only reports the failed allocation. The threads' own caches stay, and with
// them the speed of the default arenas.
extern "C" {
const char* malloc_conf = "narenas:1";
}
#endif

int main(int argc, char** argv) {
  const unsigned closed_standard = cli::ReserveStandardDescriptors();
  return cli::Main(argc, argv, closed_standard);
}
