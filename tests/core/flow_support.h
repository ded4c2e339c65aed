// Helpers shared by the flow dispatch and clean-up tests: packets from fixture frames, a run
// context of the test's own, key lookups, and direct flow construction.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "commons/session_diagnostics.h"
#include "core/clean_up.h"
#include "core/context.h"
#include "core/flow_step.h"
#include "support/fixtures.h"
#include "support/held_packet.h"

namespace flowtest {

using capture::Instant;
using capture::kSecond;
using testsupport::Bytes;

// 2024-01-01T00:00:00Z: well inside the plausible range.
inline constexpr Instant kT0 = 1704067200LL * kSecond;

inline testsupport::HeldPacket MakePacket(const Bytes& frame, Instant ts) { return {frame, ts}; }

// The first bytes of a TLS record holding a ClientHello; enough for the start check.
inline Bytes ClientHelloStart() {
  return {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x3c, 0x03, 0x03, 0xaa, 0xbb};
}

inline commons::FiveTuple Tuple(const std::string& c, const std::string& s, std::uint16_t cp, std::uint16_t sp,
                                std::uint8_t proto) {
  commons::FiveTuple t;
  Bytes a = testsupport::IpAddr(c), b = testsupport::IpAddr(s);
  t.ClientIP = commons::IPAddress::FromBytes(a);
  t.ServerIP = commons::IPAddress::FromBytes(b);
  t.ClientPort = cp;
  t.ServerPort = sp;
  t.Protocol = proto;
  return t;
}

// The list of `key` as the table holds it (in that orientation), or null.
inline core::FlowList* ListOf(core::FlowTable& mp, const commons::FiveTuple& key) {
  core::FlowTable::PairSlot s = mp.FindPair(key, core::FlowTable::KeyHash(key));
  return s.list != nullptr && s.direction == 0 ? s.list : nullptr;
}

// The list of `key`, entered with no flow when neither orientation is present.
inline core::FlowList& ListOrInsert(core::FlowTable& mp, const commons::FiveTuple& key) {
  return *mp.FindPairOrInsert(key, core::FlowTable::KeyHash(key)).list;
}

// A fresh run context per test: its diagnostics record, carry map and settings.
class FlowTest : public ::testing::Test {
 protected:
  bool Feed(const Bytes& frame, Instant ts) {
    testsupport::HeldPacket held = MakePacket(frame, ts);
    capture::Packet& p = held.packet;
    return core::ProcessPacket(ctx, p, core::KeyOfPacket(p), mp, flow_id);
  }
  bool Tcp(const std::string& src, const std::string& dst, std::uint16_t sp, std::uint16_t dp, std::uint32_t seq,
           std::uint8_t flags, Instant ts, const Bytes& payload = {}) {
    return Feed(testsupport::EthTcp(src, dst, sp, dp, seq, flags, payload), ts);
  }
  core::FlowTable::FlowList* Flows(const commons::FiveTuple& key) { return ListOf(mp, key); }

  // Puts a flow straight into the table (for clean-up cases that need no packets).
  commons::Flow& PutFlow(const commons::FiveTuple& key, std::int64_t id, Instant start, Instant end,
                         std::size_t packets, bool continuation = false) {
    auto f = std::make_unique<commons::Flow>();
    f->FlowID = id;
    f->FiveTuple = key;
    f->StartTime = start;
    f->EndTime = end;
    f->Continuation = continuation;
    f->Packets.resize(packets);
    for (auto& p : f->Packets) p.Timestamp = start;
    commons::Flow& ref = *f;
    ListOrInsert(mp, key).push_back(std::move(f));
    return ref;
  }

  std::vector<commons::Flow*> Clean(Instant at, bool final) {
    return core::CleanUp(ctx, at, mp, final, final_flows, saved_ids);
  }

  core::RunContext ctx;
  commons::SessionDiagnostics& diag = ctx.sessionDiag;
  core::SniCarryMap& carry = ctx.sniCarryMap;
  core::FlowTable mp;
  std::int64_t flow_id = 0;
  std::vector<commons::FlowPtr> final_flows;
  core::SavedIds saved_ids;
};

}  // namespace flowtest
