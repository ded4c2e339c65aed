// Test-side helpers for the capture readers: a pcapng block writer, gzip compression, and
// opening bytes through a file descriptor as the product does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/packet_source.h"
#include "core/capture_input.h"
#include "support/fixtures.h"

namespace capturetest {

using testsupport::Bytes;

// pcapng writer: every block in the chosen byte order, options padded to 4 bytes.
class PcapngWriter {
 public:
  explicit PcapngWriter(bool big_endian = false) : big_(big_endian) {}

  struct Option {
    std::uint16_t code;
    Bytes value;
  };

  PcapngWriter& Section(std::uint16_t major = 1, std::uint16_t minor = 0, std::vector<Option> opts = {},
                        bool bad_end_option = false) {
    Bytes body;
    Put32(body, 0x1A2B3C4D);
    Put16(body, major);
    Put16(body, minor);
    Put32(body, 0xFFFFFFFF);
    Put32(body, 0xFFFFFFFF);  // section length unknown
    AppendOptions(body, opts, bad_end_option);
    return Block(0x0A0D0D0A, body);
  }
  PcapngWriter& Interface(std::uint16_t link_type, std::uint32_t snaplen = 0, std::vector<Option> opts = {},
                          bool bad_end_option = false) {
    Bytes body;
    Put16(body, link_type);
    Put16(body, 0);
    Put32(body, snaplen);
    AppendOptions(body, opts, bad_end_option);
    return Block(1, body);
  }
  PcapngWriter& Enhanced(std::uint32_t ifid, std::uint64_t ts, const Bytes& data, std::uint32_t orig = 0) {
    Bytes body;
    Put32(body, ifid);
    Put32(body, static_cast<std::uint32_t>(ts >> 32));
    Put32(body, static_cast<std::uint32_t>(ts));
    Put32(body, static_cast<std::uint32_t>(data.size()));
    Put32(body, orig ? orig : static_cast<std::uint32_t>(data.size()));
    AppendPadded(body, data);
    return Block(6, body);
  }
  PcapngWriter& Obsolete(std::uint16_t ifid, std::uint64_t ts, const Bytes& data) {
    Bytes body;
    Put16(body, ifid);
    Put16(body, 0);  // drops
    Put32(body, static_cast<std::uint32_t>(ts >> 32));
    Put32(body, static_cast<std::uint32_t>(ts));
    Put32(body, static_cast<std::uint32_t>(data.size()));
    Put32(body, static_cast<std::uint32_t>(data.size()));
    AppendPadded(body, data);
    return Block(2, body);
  }
  PcapngWriter& Simple(const Bytes& data, std::uint32_t orig = 0) {
    Bytes body;
    Put32(body, orig ? orig : static_cast<std::uint32_t>(data.size()));
    AppendPadded(body, data);
    return Block(3, body);
  }
  PcapngWriter& Statistics(std::uint32_t ifid) {
    Bytes body;
    Put32(body, ifid);
    Put32(body, 0);
    Put32(body, 0);
    return Block(5, body);
  }
  PcapngWriter& Block(std::uint32_t type, const Bytes& body) {
    std::uint32_t total = static_cast<std::uint32_t>(body.size() + 12);
    Put32(buf_, type);
    Put32(buf_, total);
    buf_.insert(buf_.end(), body.begin(), body.end());
    Put32(buf_, total);
    return *this;
  }
  const Bytes& bytes() const { return buf_; }

  // Option values in the writer's byte order.
  Bytes U64(std::uint64_t v) const {
    Bytes b;
    if (big_) {
      Put32(b, static_cast<std::uint32_t>(v >> 32));
      Put32(b, static_cast<std::uint32_t>(v));
    } else {
      Put32(b, static_cast<std::uint32_t>(v));
      Put32(b, static_cast<std::uint32_t>(v >> 32));
    }
    return b;
  }

 private:
  void Put32(Bytes& b, std::uint32_t v) const { big_ ? testsupport::PutU32BE(b, v) : testsupport::PutU32LE(b, v); }
  void Put16(Bytes& b, std::uint16_t v) const { big_ ? testsupport::PutU16BE(b, v) : testsupport::PutU16LE(b, v); }
  static void AppendPadded(Bytes& b, const Bytes& data) {
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4) b.push_back(0);
  }
  void AppendOptions(Bytes& b, const std::vector<Option>& opts, bool bad_end) const {
    if (opts.empty() && !bad_end) return;
    for (const auto& o : opts) {
      Put16(b, o.code);
      Put16(b, static_cast<std::uint16_t>(o.value.size()));
      AppendPadded(b, o.value);
    }
    Put16(b, 0);
    Put16(b, bad_end ? 4 : 0);
    if (bad_end) Put32(b, 0);
  }
  bool big_;
  Bytes buf_;
};

// gzip-compresses `data` as one member.
inline Bytes Gzip(const Bytes& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  Bytes out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = const_cast<std::uint8_t*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate finish");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Feeds `bytes` to a pipe from a thread, the way a capture arrives on standard input. With a
// `tail`, the writer pauses before the last `tail` bytes, as a slow writer does: the reader
// has read everything before them by then.
class PipeInput {
 public:
  explicit PipeInput(Bytes bytes, std::size_t tail = 0) {
    signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not kill the test
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    writer_ = std::thread([fd = fds[1], b = std::move(bytes), tail] {
      const std::size_t pause_at = b.size() - std::min(tail, b.size());
      std::size_t off = 0;
      while (off < b.size()) {
        if (tail > 0 && off == pause_at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t stop = off < pause_at ? pause_at : b.size();
        ssize_t k = write(fd, b.data() + off, stop - off);
        if (k <= 0) break;
        off += static_cast<std::size_t>(k);
      }
      close(fd);
    });
  }
  ~PipeInput() {
    close(read_fd_);  // a writer still blocked gets EPIPE
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_;
  std::thread writer_;
};

// Everything a source delivers, taken as a run takes it: batch by batch, each batch given back
// once read. The packets, in capture order, point into copies of their bytes kept here.
class Delivered {
 public:
  explicit Delivered(capture::PacketSource& src) {
    capture::PacketBatch batch;
    while (src.PopBatch(batch)) {
      for (const capture::Packet& p : batch.packets) {
        const Bytes& bytes = bytes_.emplace_back(p.Data().begin(), p.Data().end());
        packets_.emplace_back(bytes.data(), static_cast<std::uint32_t>(bytes.size()), p.Timestamp(), p.LinkType());
      }
      src.Recycle(std::move(batch));
    }
  }
  // Moving keeps each packet's bytes where they are; a copy would not.
  Delivered(Delivered&&) = default;
  Delivered(const Delivered&) = delete;
  Delivered& operator=(const Delivered&) = delete;

  std::size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  const capture::Packet& operator[](std::size_t i) const { return packets_[i]; }
  const capture::Packet& back() const { return packets_.back(); }
  std::vector<capture::Packet>::const_iterator begin() const { return packets_.begin(); }
  std::vector<capture::Packet>::const_iterator end() const { return packets_.end(); }

 private:
  std::vector<Bytes> bytes_;  // each packet's bytes; their storage stays put as the vector grows
  std::vector<capture::Packet> packets_;
};

inline Delivered ReadAll(capture::PacketSource& src) { return Delivered(src); }

// `bytes` in a file of their own (already unlinked), the way a capture is read from a path.
class FileInput {
 public:
  explicit FileInput(const Bytes& bytes) {
    char path[] = "/tmp/flowsift-test-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) throw std::runtime_error("mkstemp");
    unlink(path);
    for (std::size_t off = 0; off < bytes.size();) {
      const ssize_t k = write(fd_, bytes.data() + off, bytes.size() - off);
      if (k <= 0) throw std::runtime_error("write");
      off += static_cast<std::size_t>(k);
    }
    lseek(fd_, 0, SEEK_SET);
  }
  ~FileInput() { close(fd_); }
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Opened {
  std::unique_ptr<PipeInput> input;  // these two are destroyed after the source
  std::unique_ptr<FileInput> file;
  std::unique_ptr<capture::PacketSource> source;
  std::string error;
};

// Opens `bytes` through a pipe with the product's entry point.
inline Opened Open(const Bytes& bytes) {
  Opened o;
  o.input = std::make_unique<PipeInput>(bytes);
  o.source = core::openPacketSource(o.input->fd(), o.error);
  return o;
}

// Opens `bytes` through a pipe whose writer pauses before the last `tail` bytes.
inline Opened OpenPausing(const Bytes& bytes, std::size_t tail) {
  Opened o;
  o.input = std::make_unique<PipeInput>(bytes, tail);
  o.source = core::openPacketSource(o.input->fd(), o.error);
  return o;
}

// Opens `bytes` from a file: a gzip capture is then inflated ahead on a thread of its own.
inline Opened OpenFile(const Bytes& bytes) {
  Opened o;
  o.file = std::make_unique<FileInput>(bytes);
  o.source = core::openPacketSource(o.file->fd(), o.error);
  return o;
}

using Opener = Opened (*)(const Bytes&);

}  // namespace capturetest
