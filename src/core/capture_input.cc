#include "core/capture_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "capture/byte_stream.h"
#include "capture/record_reader.h"

namespace core {

std::unique_ptr<capture::PacketSource> openPacketSource(int fd, std::string& error, const std::string& name) {
  std::vector<std::uint8_t> magic(4);
  std::size_t got = 0;
  while (got < magic.size()) {
    ssize_t r = ::read(fd, magic.data() + got, magic.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const std::string cause = capture::ErrnoText(errno);
      error = "failed to read magic bytes: " + (name.empty() ? cause : "read " + name + ": " + cause);
      return nullptr;
    }
    if (r == 0) {
      error = std::string("failed to read magic bytes: ") + (got == 0 ? "EOF" : "unexpected EOF");
      return nullptr;
    }
    got += static_cast<std::size_t>(r);
  }
  bool pcapng = magic[0] == 0x0A && magic[1] == 0x0D && magic[2] == 0x0D && magic[3] == 0x0A;
  // The reader sees the input from its first byte: the magic goes back in front.
  auto stream = std::make_unique<capture::FdStream>(fd, std::move(magic));
  std::string cause;
  std::unique_ptr<capture::RecordReader> reader =
      pcapng ? capture::OpenPcapng(std::move(stream), cause) : capture::OpenPcap(std::move(stream), cause);
  if (!reader) {
    error = (pcapng ? "failed to open pcapng: " : "failed to open pcap: ") + cause;
    return nullptr;
  }
  return std::make_unique<capture::PacketSource>(std::move(reader));
}

}  // namespace core
