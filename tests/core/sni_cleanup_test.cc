// SNI resolution as the clean-up drives it: what one resolution stores is seen by the
// resolutions that come after it in the same clean-up, and never by those before.
#include <gtest/gtest.h>

#include "commons/session_diagnostics.h"
#include "core/clean_up.h"
#include "core/flow_step.h"
#include "core/quic_cid_index.h"
#include "resolution_support.h"
#include "support/fixtures.h"

namespace core {
namespace {

using commons::ChFailure;
using commons::FiveTuple;
using commons::Flow;
using commons::ResolutionDetail;
using commons::SNIReason;
using commons::SniSuccess;
using testsupport::FromHex;

constexpr commons::Instant kT0 = 1700000000LL * capture::kSecond;

FiveTuple Tuple(std::uint8_t proto, std::uint16_t cport) { return ResolutionTuple(proto, cport); }

// A flow of three packets with the given payloads (hex); examined already when `sni` is
// not "na", so that the test decides what its own packets gave.
Flow& AddFlow(FlowTable& mp, const FiveTuple& key, std::int64_t id, const std::string& sni, ChFailure failure,
              std::initializer_list<std::string> payloads) {
  auto f = std::make_unique<Flow>();
  f->FlowID = id;
  f->FiveTuple = key;
  f->StartTime = kT0 + id * capture::kSecond;
  f->EndTime = f->StartTime + capture::kSecond;
  f->SNI = sni;
  f->ALPN = sni == "nan" ? "nan" : "h3";
  f->ChParseFailureDetail = failure;
  if (sni != "nan" && sni != "na")
    f->SniSuccessDetail = key.Protocol == 17 ? SniSuccess::kQuicInitialCh : SniSuccess::kTcpCh;
  for (const std::string& hex : payloads) {
    commons::PacketInfo p;
    p.Transport_payload = commons::Payload::Copy(FromHex(hex));
    f->Packets.push_back(std::move(p));
  }
  while (f->Packets.size() < 3) f->Packets.emplace_back();
  Flow& ref = *f;
  flowtest::ListOrInsert(mp, key).push_back(std::move(f));
  return ref;
}

class SniCleanUpTest : public ResolutionTest {
 protected:
  void FinalCleanUp() {
    CleanUp(ctx, kT0 + 3600 * capture::kSecond, mp, true, finished, saved);
  }
  const Flow& Finished(std::int64_t id) const {
    for (const auto& f : finished)
      if (f->FlowID == id) return *f;
    ADD_FAILURE() << "flow " << id << " not finished";
    return *finished.front();
  }

  FlowTable mp;
  std::vector<commons::FlowPtr> finished;
  SavedIds saved;
};

// Long header (Initial, version 1) with DCID 0102030405060708 and SCID aabbccdd.
const char* kLongHeader = "c3 00000001 08 0102030405060708 04 aabbccdd 00 4100";
// Short header naming DCID 0102030405060708.
const char* kShortHeader = "43 0102030405060708 5566778899";

TEST_F(SniCleanUpTest, EarlierFlowOfAKeyGivesItsNameToALaterOne) {
  const FiveTuple k = Tuple(6, 50000);
  AddFlow(mp, k, 0, "first.example", ChFailure::kNone, {});
  AddFlow(mp, k, 1, "nan", ChFailure::kNotTlsZeroBytes, {});
  FinalCleanUp();
  EXPECT_EQ(Finished(0).Reason, SNIReason::kClientHello);
  EXPECT_EQ(Finished(1).Reason, SNIReason::kCarry);
  EXPECT_EQ(Finished(1).SNI, "first.example");
}

TEST_F(SniCleanUpTest, LaterFlowOfAKeyNeverGivesItsNameBack) {
  const FiveTuple k = Tuple(6, 50000);
  AddFlow(mp, k, 0, "nan", ChFailure::kNotTlsZeroBytes, {});
  AddFlow(mp, k, 1, "second.example", ChFailure::kNone, {});
  FinalCleanUp();
  EXPECT_EQ(Finished(0).Reason, SNIReason::kNoClientHello);
  EXPECT_EQ(Finished(0).SNI, "nan");
  EXPECT_EQ(Finished(1).Reason, SNIReason::kClientHello);
  EXPECT_EQ(carry.at(k).SNI, "second.example");
}

TEST_F(SniCleanUpTest, ConnectionIdCarryFollowsKeyOrder) {
  // The key whose oldest flow has the smaller id is resolved first, whatever the table order.
  AddFlow(mp, Tuple(17, 40001), 5, "nan", ChFailure::kShortHeaderNoCtx, {kShortHeader});
  AddFlow(mp, Tuple(17, 40000), 3, "q.example", ChFailure::kNone, {kLongHeader});
  FinalCleanUp();
  EXPECT_EQ(Finished(5).Reason, SNIReason::kCarry);
  EXPECT_EQ(Finished(5).SNI, "q.example");
  EXPECT_EQ(Finished(5).ALPN, "h3");
  EXPECT_EQ(cids.quicCidToSNI.count("0102030405060708"), 1u);
  EXPECT_EQ(cids.quicCidToSNI.count("aabbccdd"), 1u);
}

TEST_F(SniCleanUpTest, ConnectionIdRegisteredLaterIsNotSeenEarlier) {
  AddFlow(mp, Tuple(17, 40001), 3, "nan", ChFailure::kShortHeaderNoCtx, {kShortHeader});
  AddFlow(mp, Tuple(17, 40000), 5, "q.example", ChFailure::kNone, {kLongHeader});
  FinalCleanUp();
  EXPECT_EQ(Finished(3).Reason, SNIReason::kUnlinkableMigration);
  EXPECT_EQ(Finished(3).SNI, "nan");
  EXPECT_EQ(Finished(5).Reason, SNIReason::kClientHello);
  ASSERT_EQ(diag.FlowPathology.size(), 2u);
  EXPECT_EQ(diag.FlowPathology[0].FlowID, 3);
  EXPECT_EQ(diag.FlowPathology[0].SpecificDetail, ChFailure::kShortHeaderNoCtx);
}

}  // namespace
}  // namespace core
