// Server name and ALPN of a UDP flow from the QUIC client Initials among its first packets,
// and how the ClientHello arrived. `versions` says which QUIC versions are read (version 1
// alone by default).
#pragma once

#include <string>

#include "commons/packet_list.h"
#include "commons/quic_versions.h"
#include "commons/tls_parser.h"

namespace commons {

// Stitches the Initial CRYPTO data of `packets` (one direction, arrival order) and parses
// the ClientHello in it. On failure FailureDetail says why, in this order of precedence:
// kShortHeaderNoCtx (payloads, but no long header), kQuicV2 (long headers, none of a
// version that `versions` reads), kQuicGap (an Initial decrypted but its CRYPTO data do not start at 0
// or have a hole), kTruncated (nothing decrypted, or no acceptable ClientHello).
// Initials that open only with an earlier DCID's keys are used only when the packets
// opened with their own keys give no ClientHello. Asked for, the fingerprints of the
// ClientHello that gave the result come with it.
TLS_CH_Parsed QUIC_SNI_extractor(PacketView packets, QuicVersions versions = QuicVersions::kVersion1,
                                 WithFingerprints fingerprints = WithFingerprints::kNo);

// How a named QUIC flow got its ClientHello, from all its packets: kQuicRetry when any
// long-header packet has the Retry type of its version's layout, else kQuicInitialMulti when more than one
// datagram starts with a client Initial that opens with its own DCID's keys (or, when only
// they gave the name, with keys borrowed as QuicInitialParser does), else kQuicInitialCh.
SniSuccess ClassifyQuicSuccessDetail(PacketView allPackets, QuicVersions versions = QuicVersions::kVersion1);

}  // namespace commons
