#include "commons/quic_sni_extractor.h"

#include "commons/quic_parser.h"

namespace commons {

namespace {

TLS_CH_Parsed ParseStitched(const QuicStitchResult& stitched, WithFingerprints fingerprints = WithFingerprints::kNo) {
  if (!stitched.stream)
    return TLS_CH_Parsed::Failure(stitched.anyValidInitial ? ChFailure::kQuicGap : ChFailure::kTruncated);
  // The stream starts with the handshake header itself: QUIC carries no TLS records.
  TLS_CH_Parsed r = tls_ch_parser(*stitched.stream);
  if (!r.Valid && r.FailureDetail == ChFailure::kNone) r.FailureDetail = ChFailure::kTruncated;
  if (r.Valid && fingerprints == WithFingerprints::kYes) {
    r.Fingerprints = ComputeTlsFingerprints(*stitched.stream, TlsTransport::kQuic);
  }
  return r;
}

}  // namespace

TLS_CH_Parsed QUIC_SNI_extractor(PacketView packets, QuicVersions versions, WithFingerprints fingerprints) {
  // Survey first: this looks at the header-form bits and the version only, so that a
  // version-negotiation packet (version 0) counts as a long header of another version.
  bool sawAnyPayload = false;
  bool sawLongHeader = false;
  bool sawReadLongHeader = false;  // of a version that `versions` reads
  for (const PacketInfo* p : packets) {
    if (p == nullptr) continue;
    const std::span<const std::uint8_t> payload = p->Transport_payload.view();
    if (payload.empty()) continue;
    sawAnyPayload = true;
    if (!HasQuicLongHeaderBits(payload[0])) continue;
    sawLongHeader = true;
    capture::ByteCursor c(payload);
    std::uint8_t first = 0;
    std::uint32_t version = 0;
    if (ReadQuicLongHeaderStart(c, &first, &version) && ReadsQuicVersion(version, versions)) {
      sawReadLongHeader = true;
    }
  }
  if (sawAnyPayload && !sawLongHeader) return TLS_CH_Parsed::Failure(ChFailure::kShortHeaderNoCtx);
  if (sawLongHeader && !sawReadLongHeader) return TLS_CH_Parsed::Failure(ChFailure::kQuicV2);

  const QuicStitchResult stitched = StitchQuicCryptoStream(packets, versions);
  TLS_CH_Parsed r = ParseStitched(stitched, fingerprints);
  if (!stitched.borrowedKeysUsed) return r;
  // Keys borrowed from an earlier DCID may only rescue a flow that its own-DCID Initials
  // leave without a name: a second ClientHello after a HelloRetryRequest, sent to the
  // server's DCID, must neither replace nor break the first one.
  TLS_CH_Parsed own = ParseStitched(StitchQuicCryptoStream(packets, versions, /*borrowKeys=*/false), fingerprints);
  return (own.Valid || !r.Valid) ? own : r;
}

SniSuccess ClassifyQuicSuccessDetail(PacketView allPackets, QuicVersions versions) {
  int initialCount = 0;   // opened with the keys of their own DCID
  int borrowedCount = 0;  // opened only with the keys of an earlier DCID
  QuicInitialParser parser(versions);
  for (const PacketInfo* p : allPackets) {
    if (p == nullptr) continue;
    const std::span<const std::uint8_t> payload = p->Transport_payload.view();
    if (payload.empty() || !HasQuicLongHeaderBits(payload[0])) continue;
    // Type bits only, in either direction, of any version (one the run does not read has
    // version 1's). A Retry outranks any count.
    if (QuicLongHeaderType(payload, versions) == QuicLongType::kRetry) return SniSuccess::kQuicRetry;
    if (parser.Parse(payload).valid) ++(parser.LastOpenedWithBorrowedKeys() ? borrowedCount : initialCount);
  }
  // Initials that only borrowed keys count when the name needed them, that is when the
  // own-DCID Initials alone give no ClientHello (server packets never open with client keys).
  if (borrowedCount > 0 && !ParseStitched(StitchQuicCryptoStream(allPackets, versions, /*borrowKeys=*/false)).Valid) {
    initialCount += borrowedCount;
  }
  if (initialCount > 1) return SniSuccess::kQuicInitialMulti;
  return SniSuccess::kQuicInitialCh;
}

}  // namespace commons
