// Prints, per capture given, how many packets the capture library delivers and how many of
// them have a TCP or UDP five-tuple:
//   <path>\t<packets>\t<with five-tuple>
// or, when the capture cannot be opened:
//   <path>\terror\t<text>
// With --list, also prints every packet's number (from 1) and five-tuple text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commons/five_tuple.h"
#include "core/capture_input.h"

int main(int argc, char** argv) {
  bool list = false;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
      continue;
    }
    const char* path = argv[i];
    int fd = std::strcmp(path, "-") == 0 ? 0 : ::open(path, O_RDONLY);
    if (fd < 0) {
      std::printf("%s\terror\tcannot open\n", path);
      status = 1;
      continue;
    }
    std::string error;
    auto source = core::openPacketSource(fd, error);
    if (!source) {
      std::printf("%s\terror\t%s\n", path, error.c_str());
    } else {
      capture::PacketBatch batch;
      std::uint64_t packets = 0, tuples = 0;
      while (source->PopBatch(batch)) {
        for (auto& p : batch.packets) {
          ++packets;
          auto [t, ok] = commons::GetFiveTupleFromPacket(p);
          if (ok) ++tuples;
          if (list) std::printf("%llu\t%s\n", (unsigned long long)packets, ok ? t.String().c_str() : "-");
        }
        source->Recycle(std::move(batch));
      }
      std::printf("%s\t%llu\t%llu\n", path, (unsigned long long)packets, (unsigned long long)tuples);
    }
    if (fd > 0) ::close(fd);
  }
  return status;
}
