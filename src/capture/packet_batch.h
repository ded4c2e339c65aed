// Packets handed from thread to thread together, with the slabs their bytes lie in.
//
// Ownership: a batch belongs to one thread at a time and is handed over whole (moved through a
// queue), never shared. The packets in it do not own their bytes: the batch holds one
// reference on each slab its packets lie in, so a packet costs no reference count of its own,
// and the bytes stay put until the batch is emptied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "capture/packet.h"
#include "capture/slab_reader.h"

namespace capture {

struct PacketBatch {
  std::vector<Packet> packets;  // capture order; bytes borrowed from `slabs`
  std::vector<Slab> slabs;      // each slab a packet lies in, once, in order

  bool empty() const { return packets.empty(); }
  std::size_t size() const { return packets.size(); }

  // Appends `p`, whose bytes lie in `slab`.
  void Add(Packet&& p, const Slab& slab) {
    if (slabs.empty() || slabs.back() != slab) slabs.push_back(slab);
    packets.push_back(std::move(p));
  }

  // Drops the packets and the slab references; keeps the vectors' room for the next use.
  void Clear() {
    packets.clear();
    slabs.clear();
  }
};

}  // namespace capture
