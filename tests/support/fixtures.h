// Test-side fixture builders: a classic pcap writer, frame builders, a process runner.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "commons/packet_list.h"
#include "support/hex.h"

namespace testsupport {

// The proof that kept payloads hold their bytes, for tests whose payloads are copied as kept.
inline commons::CopiesSettled Settled() {
  static commons::CopiesMadeAtOnce fence;
  return fence.Settle();
}

Bytes ToBytes(const std::string& s);
Bytes Concat(std::initializer_list<Bytes> parts);
void PutU16BE(Bytes& b, std::uint16_t v);
void PutU32BE(Bytes& b, std::uint32_t v);
void PutU16LE(Bytes& b, std::uint16_t v);
void PutU32LE(Bytes& b, std::uint32_t v);

// Classic pcap file writer (little- or big-endian, microsecond or nanosecond times).
class PcapWriter {
 public:
  explicit PcapWriter(std::uint32_t link_type = 1, bool nanosecond = false, bool big_endian = false,
                      std::uint32_t snaplen = 262144);
  // `frac` is microseconds or nanoseconds as the file says; orig_len 0 means data.size().
  PcapWriter& Add(std::uint32_t sec, std::uint32_t frac, const Bytes& data, std::uint32_t orig_len = 0);
  const Bytes& bytes() const { return buf_; }
  void WriteFile(const std::string& path) const;

 private:
  void Put32(std::uint32_t v);
  void Put16(std::uint16_t v);
  bool big_endian_;
  Bytes buf_;
};

// Frame builders. Addresses are text ("192.0.2.1", "2001:db8::1"); the IP version follows
// the address. Ethernet II framing with fixed MAC addresses.
enum TcpFlag : std::uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };
Bytes IpAddr(const std::string& text);  // 4 or 16 bytes
Bytes TcpSegment(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint8_t flags, const Bytes& payload);
Bytes UdpDatagram(std::uint16_t sport, std::uint16_t dport, const Bytes& payload);
// IPv4 or IPv6 packet around a transport segment (protocol 6 or 17, or any other number).
Bytes IpPacket(const std::string& src, const std::string& dst, std::uint8_t protocol, const Bytes& l4);
Bytes Ethernet(const Bytes& ip_packet, bool ipv6);
Bytes EthTcp(const std::string& src, const std::string& dst, std::uint16_t sport, std::uint16_t dport,
             std::uint32_t seq, std::uint8_t flags, const Bytes& payload = {});
Bytes EthUdp(const std::string& src, const std::string& dst, std::uint16_t sport, std::uint16_t dport,
             const Bytes& payload = {});

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
bool FileExists(const std::string& path);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs the flowsift binary with `args` (argv[0] is the binary path), feeding `stdin_data`.
RunResult RunFlowsift(const std::vector<std::string>& args, const std::string& stdin_data = "");
// Runs any program.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_data = "");

// Path of the built flowsift binary, the source tree and the shared folder beside it.
std::string FlowsiftBinary();
std::string SourceDir();
std::string SharedCapturesDir();  // empty when the folder is missing

}  // namespace testsupport
