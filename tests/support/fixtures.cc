/*
 * Builds capture test data from the bottom up and runs processes for end-to-end tests. TcpSegment
 * or UdpDatagram is wrapped by IpPacket, then by Ethernet, and EthTcp and EthUdp chain the three.
 * PcapWriter frames the results as records of a classic pcap file. TempDir, the file helpers and
 * RunProgram let a test write inputs, run a binary and read what it produced.
 */
#include "support/fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// High byte first, so 0x1234 becomes 12 34, while PutU16LE gives 34 12. The 32-bit forms split the
// value into two halves in the same order.
void PutU16BE(Bytes& b, std::uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xff);
}
void PutU32BE(Bytes& b, std::uint32_t v) {
  PutU16BE(b, v >> 16);
  PutU16BE(b, v & 0xffff);
}
void PutU16LE(Bytes& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void PutU32LE(Bytes& b, std::uint32_t v) {
  PutU16LE(b, v & 0xffff);
  PutU16LE(b, v >> 16);
}

// Writes the 24-byte global header in the chosen byte order: the magic (the nanosecond form when
// asked), version 2.4, zero zone and accuracy, then snaplen and link type.
PcapWriter::PcapWriter(std::uint32_t link_type, bool nanosecond, bool big_endian, std::uint32_t snaplen)
    : big_endian_(big_endian) {
  Put32(nanosecond ? 0xA1B23C4D : 0xA1B2C3D4);
  Put16(2);
  Put16(4);
  Put32(0);
  Put32(0);
  Put32(snaplen);
  Put32(link_type);
}

void PcapWriter::Put32(std::uint32_t v) { big_endian_ ? PutU32BE(buf_, v) : PutU32LE(buf_, v); }
void PcapWriter::Put16(std::uint16_t v) { big_endian_ ? PutU16BE(buf_, v) : PutU16LE(buf_, v); }

PcapWriter& PcapWriter::Add(std::uint32_t sec, std::uint32_t frac, const Bytes& data, std::uint32_t orig_len) {
  Put32(sec);
  Put32(frac);
  Put32(static_cast<std::uint32_t>(data.size()));
  // The captured length is always the data's size. A nonzero orig_len claims a longer original
  // packet, as a snaplen cut would leave.
  Put32(orig_len ? orig_len : static_cast<std::uint32_t>(data.size()));
  buf_.insert(buf_.end(), data.begin(), data.end());
  return *this;
}

void PcapWriter::WriteFile(const std::string& path) const {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(buf_.data()), static_cast<std::streamsize>(buf_.size()));
}

// A colon picks IPv6. Any text inet_pton rejects throws rather than yielding zero bytes.
Bytes IpAddr(const std::string& text) {
  Bytes out;
  if (text.find(':') != std::string::npos) {
    out.resize(16);
    if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) throw std::runtime_error("bad ipv6 " + text);
  } else {
    out.resize(4);
    if (inet_pton(AF_INET, text.c_str(), out.data()) != 1) throw std::runtime_error("bad ipv4 " + text);
  }
  return out;
}

Bytes TcpSegment(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint8_t flags,
                 const Bytes& payload) {
  Bytes b;
  PutU16BE(b, sport);
  PutU16BE(b, dport);
  PutU32BE(b, seq);
  // The acknowledgement number is 1 only when ACK is set, and 0 otherwise.
  PutU32BE(b, (flags & kAck) ? 1 : 0);
  b.push_back(5 << 4);  // data offset 5 words
  b.push_back(flags);
  PutU16BE(b, 65535);  // window
  PutU16BE(b, 0);      // checksum (not checked)
  PutU16BE(b, 0);      // urgent
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes UdpDatagram(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  Bytes b;
  PutU16BE(b, sport);
  PutU16BE(b, dport);
  PutU16BE(b, static_cast<std::uint16_t>(8 + payload.size()));
  PutU16BE(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes IpPacket(const std::string& src, const std::string& dst, std::uint8_t protocol, const Bytes& l4) {
  Bytes s = IpAddr(src), d = IpAddr(dst);
  Bytes b;
  if (s.size() == 4) {
    // 0x45 means version 4 with a five-word (20-byte) header. The total length counts that header,
    // TTL is 64 and the checksum stays 0.
    b.push_back(0x45);
    b.push_back(0);
    PutU16BE(b, static_cast<std::uint16_t>(20 + l4.size()));
    PutU16BE(b, 1);  // id
    PutU16BE(b, 0);  // flags / fragment offset
    b.push_back(64);
    b.push_back(protocol);
    PutU16BE(b, 0);
  } else {
    // Version 6 with zero traffic class and flow label. The payload length excludes the fixed
    // header, and the hop limit is 64.
    PutU32BE(b, 0x60000000);
    PutU16BE(b, static_cast<std::uint16_t>(l4.size()));
    b.push_back(protocol);
    b.push_back(64);
  }
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

Bytes Ethernet(const Bytes& ip_packet, bool ipv6) {
  Bytes b = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  PutU16BE(b, ipv6 ? 0x86DD : 0x0800);
  b.insert(b.end(), ip_packet.begin(), ip_packet.end());
  return b;
}

Bytes EthTcp(const std::string& src, const std::string& dst, std::uint16_t sport, std::uint16_t dport,
             std::uint32_t seq, std::uint8_t flags, const Bytes& payload) {
  return Ethernet(IpPacket(src, dst, 6, TcpSegment(sport, dport, seq, flags, payload)),
                  src.find(':') != std::string::npos);
}

Bytes EthUdp(const std::string& src, const std::string& dst, std::uint16_t sport, std::uint16_t dport,
             const Bytes& payload) {
  return Ethernet(IpPacket(src, dst, 17, UdpDatagram(sport, dport, payload)), src.find(':') != std::string::npos);
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory; failure throws.
  char tmpl[] = "/tmp/flowsift-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are restored on the top directory first, so removal still works if a test took
  // them away. The error_code overloads keep failures from throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each line feed, so "a\nb\n" gives {"a", "b"}, and a last line without a feed is
  // still kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_data) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, the pipes become stdin, stdout and stderr. Every original descriptor is then
    // closed, so stdin's only writer is the parent's end.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv treats argv[0] as a path, with no PATH search. Exit code 127 reports that the exec
    // itself failed.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops the child's ends, so its reads see end-of-file once the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, closing at once gives the child immediate end-of-file. Otherwise the write end
  // is made non-blocking, so a large input cannot stall the loop.
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  // One poll loop both feeds stdin and drains stdout and stderr. Doing these one after another
  // could deadlock once a pipe buffer fills. The loop ends when both outputs are finished and
  // stdin is closed.
  while (out_open || err_open || in_fd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_open) {
      fds[n] = {out_pipe[0], POLLIN, 0};
      out_idx = n++;
    }
    if (err_open) {
      fds[n] = {err_pipe[0], POLLIN, 0};
      err_idx = n++;
    }
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_idx = n++;
    }
    if (poll(fds, n, -1) < 0) break;
    if (out_idx >= 0 && fds[out_idx].revents) {
      ssize_t k = read(out_pipe[0], buf, sizeof buf);
      if (k <= 0) out_open = false;
      else r.out.append(buf, k);
    }
    if (err_idx >= 0 && fds[err_idx].revents) {
      ssize_t k = read(err_pipe[0], buf, sizeof buf);
      if (k <= 0) err_open = false;
      else r.err.append(buf, k);
    }
    if (in_idx >= 0 && fds[in_idx].revents) {
      // A hang-up or error means the child closed its stdin. Partial writes advance written, and
      // the pipe is closed once everything is sent or a write fails.
      if (fds[in_idx].revents & (POLLERR | POLLHUP)) {
        close(in_fd);
        in_fd = -1;
      } else {
        ssize_t k = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
        if (k > 0) written += k;
        if (k < 0 || written == stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal maps to 128 plus its number, as shells report it; SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult RunFlowsift(const std::vector<std::string>& args, const std::string& stdin_data) {
  std::vector<std::string> argv = {FlowsiftBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, stdin_data);
}

std::string FlowsiftBinary() { return FLOWSIFT_BINARY; }
std::string SourceDir() { return FLOWSIFT_SOURCE_DIR; }
// Returns an empty string when the folder is absent, which callers can test for.
std::string SharedCapturesDir() {
  std::string d = std::string(FLOWSIFT_SHARED_DIR) + "/captures";
  return FileExists(d) ? d : "";
}

}  // namespace testsupport
