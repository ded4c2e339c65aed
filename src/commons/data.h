// Records shared by the whole run: five-tuple, packet record, flow, carry record, save job.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/instant.h"
#include "commons/constants.h"
#include "commons/sni_reason.h"

namespace commons {

using capture::Duration;
using capture::Instant;
using capture::kZeroInstant;

// An IP address kept binary. IPv4-mapped IPv6 addresses are folded to IPv4 when built, so
// two addresses are equal exactly when their texts are equal. len 0 is the empty address.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t len = 0;  // 0, 4 or 16

  // Builds from 4 or 16 raw bytes (other sizes give the empty address).
  static IPAddress FromBytes(std::span<const std::uint8_t> raw);
  // Dotted quad for IPv4, RFC 5952 text for IPv6, "" for the empty address.
  std::string String() const;
  // Appends String() to `out` without a temporary.
  void AppendTo(std::string& out) const;

  bool operator==(const IPAddress& o) const {
    return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }
};

struct FiveTuple {
  IPAddress ClientIP;
  IPAddress ServerIP;
  std::uint16_t ClientPort = 0;
  std::uint16_t ServerPort = 0;
  std::uint8_t Protocol = 0;

  // "%s:%d->%s:%d->(Protocol: %d)" with client address, client port, server address,
  // server port and protocol.
  std::string String() const;
  bool operator==(const FiveTuple& o) const {
    return ClientPort == o.ClientPort && ServerPort == o.ServerPort && Protocol == o.Protocol &&
           ClientIP == o.ClientIP && ServerIP == o.ServerIP;
  }
};

struct FiveTupleHash {
  std::size_t operator()(const FiveTuple& t) const noexcept;
};

// An owned byte string in one heap block ([u32 length][bytes]); 8 bytes when held, so
// that a packet record without a payload stays small. Move-only.
class Payload {
 public:
  Payload() = default;
  static Payload Copy(std::span<const std::uint8_t> bytes);
  Payload(Payload&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
  Payload& operator=(Payload&& o) noexcept {
    if (this != &o) {
      Release();
      block_ = o.block_;
      o.block_ = nullptr;
    }
    return *this;
  }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  ~Payload() { Release(); }

  std::span<const std::uint8_t> view() const {
    if (!block_) return {};
    std::uint32_t n;
    std::memcpy(&n, block_, sizeof n);
    return {block_ + sizeof n, n};
  }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

 private:
  void Release() {
    delete[] block_;
    block_ = nullptr;
  }
  std::uint8_t* block_ = nullptr;
};

// One packet of a flow.
struct PacketInfo {
  std::int64_t PacketLength = 0;  // captured length
  Instant Timestamp = kZeroInstant;
  std::uint8_t Direction = 0;     // 0: in the key's orientation, 1: reverse
  Payload Transport_payload;      // kept only for the first packets of a packet list
  std::uint32_t TCP_SEQ = 0;      // 0 for UDP
};

// A flow's packet list. Flow copies handed to the saver share it; a flow that goes on
// after an early save gets a fresh list instead of appending to the shared one.
using PacketList = std::vector<PacketInfo>;
using PacketListPtr = std::shared_ptr<PacketList>;
// A selection of packet records handed to an extractor (records are looked at, never copied).
using PacketRefs = std::vector<const PacketInfo*>;
using PacketView = std::span<const PacketInfo* const>;

struct Flow {
  std::int64_t FlowID = 0;
  commons::FiveTuple FiveTuple;  // equal to the table key the flow was created under
  Instant StartTime = kZeroInstant;
  Instant EndTime = kZeroInstant;
  PacketListPtr Packets = std::make_shared<PacketList>();
  std::string SNI = kSniUnexamined;
  std::string ALPN;
  bool Closed = false;
  SNIReason Reason;
  std::uint32_t ImplausibleTsSkipped = 0;
  std::string ChParseFailureDetail;
  std::string SniSuccessDetail;
  bool SawSyn = false;
  bool SawFin = false;
  bool SawRst = false;
  bool PriorClosed = false;
  bool FreshSyn = false;
  bool Continuation = false;
  bool SawClientHello = false;
  std::uint32_t FirstChSeq = 0;
  std::uint32_t FirstClientSeq = 0;
  std::uint32_t LastClientSeq = 0;
  bool HasClientSeq = false;
  std::string SplitReason;

  // Implemented with the per-flow SNI step (flowOps).
  void Get_Set_SNI();
};

using FlowPtr = std::unique_ptr<Flow>;

// What a flow leaves to later flows of its five-tuple or QUIC connection.
struct SNIInfo {
  std::string SNI;
  std::string ALPN;
  std::uint32_t LastClientSeq = 0;
  bool HasClientSeq = false;
};

// One unit of work for the saver: flow copies in the order their rows are written.
struct SaveJob {
  std::vector<Flow> Flows;
  bool SaveFlowData = false;  // false: packet rows only; true: packet rows, then flow rows
};

}  // namespace commons
