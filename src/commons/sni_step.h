// The per-flow SNI step: a flow's own first packets turned into its server name, its first
// offered protocol and the detail of how either was found or why none was. Flow::Get_Set_SNI
// writes the outcome into the flow; the clean-up's helper threads run it ahead of the clean-up.
#pragma once

#include <cstdint>
#include <optional>

#include "commons/flow.h"
#include "commons/quic_versions.h"
#include "commons/small_text.h"
#include "commons/sni_reason.h"
#include "commons/tls_fingerprints.h"
#include "commons/tls_parser.h"

namespace commons {

// How many packets of one direction the SNI step looks at for a ClientHello.
inline constexpr std::int64_t SNI_MAX_PACKETS = 20;

// The four fields of a flow the SNI step sets: the success detail when a server name was found,
// else the failure detail unless that is kNone (a flow's field is then left as it was); and,
// when asked for, the fingerprints of the ClientHello.
struct SniStepResult {
  bool Named = false;  // a valid ClientHello gave a server name
  SmallText SNI;
  SmallText ALPN;
  SniSuccess SuccessDetail = SniSuccess::kNone;
  ChFailure FailureDetail = ChFailure::kNone;
  // Of the valid ClientHello the flow's own packets gave, named or not (the one the name came
  // from when it gave one); empty without one, or when not asked for.
  std::optional<TlsFingerprints> Fingerprints;
};

// Runs the extractor of the flow's transport protocol over the first packets of direction 0
// and, when those hold no valid ClientHello, of direction 1. `quic` says which QUIC versions'
// client Initials a UDP flow's name may come from; `fingerprints` whether the ClientHello is
// fingerprinted too. Reads the flow only, its kept payloads included: `settled` proves they hold
// their bytes.
SniStepResult ExamineClientHello(const Flow& flow, QuicVersions quic, const CopiesSettled& settled,
                                 WithFingerprints fingerprints = WithFingerprints::kNo);

}  // namespace commons
