// The QUIC connection-ID index: links a UDP flow that holds only short-header packets to
// an earlier named flow whose long headers carried the same connection ID.
//
// Each run has its own index (in its run context), touched on the main thread only and never
// pruned: a connection can migrate at any point of a capture.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commons/flow.h"

namespace core {

// Key text of a connection ID: its bytes as lower-case hexadecimal, two digits per byte.
std::string QuicCidKey(std::span<const std::uint8_t> cid);

// Connection IDs are capture bytes: their key texts are hashed with the run's secret, so that
// no capture can pick IDs that all land in one bucket.
struct QuicCidKeyHash {
  std::size_t operator()(const std::string& key) const noexcept;
};
using QuicCidMap = std::unordered_map<std::string, commons::SNIInfo, QuicCidKeyHash>;
using QuicCidSet = std::unordered_set<std::string, QuicCidKeyHash>;

// What QuicCidIndex::LookupQuicCidCarry found: no registered ID, an ID with one name, or an ID
// registered with two different names.
enum class CidLookup : std::uint8_t { kNoMatch, kCarryOk, kAmbiguous };

struct QuicCidIndex {
  // Key text -> the first registration's record. Entries are never replaced.
  QuicCidMap quicCidToSNI;
  // Keys registered with two different server names; the first registration stays in
  // quicCidToSNI, but a lookup that meets such a key refuses to carry.
  QuicCidSet quicCidCollision;
  // Every byte length with which a non-empty ID was registered (kept in ascending order).
  std::set<int> quicCidLengths;

  // Registers one connection ID (its key text and byte length) with the name of the flow that
  // carried it. An empty key is ignored.
  void RegisterQuicCid(const std::string& cidHex, int cidLen, const commons::SNIInfo& info);

  // Looks for a registered ID right after the first byte of the short-header packets of `pkts`
  // (packets in order, shorter registered lengths first; the first hit decides). Returns the
  // stored record with kCarryOk, an empty record with kAmbiguous, or an empty record with
  // kNoMatch when nothing matched.
  std::pair<commons::SNIInfo, CidLookup> LookupQuicCidCarry(const commons::PacketList& pkts) const;
};

}  // namespace core
