/*
 * Writes each code as its table text; codes whose text is empty, like SNIReason::kNone, write
 * nothing.
 */
#include "commons/sni_reason.h"

#include <ostream>

namespace commons {

std::ostream& operator<<(std::ostream& os, SNIReason code) { return os << Text(code); }
std::ostream& operator<<(std::ostream& os, ChFailure code) { return os << Text(code); }
std::ostream& operator<<(std::ostream& os, SniSuccess code) { return os << Text(code); }
std::ostream& operator<<(std::ostream& os, ResolutionDetail code) { return os << Text(code); }
std::ostream& operator<<(std::ostream& os, SplitCause code) { return os << Text(code); }
// A detail is looked up in its own vocabulary; the empty detail writes nothing.
std::ostream& operator<<(std::ostream& os, PathologyDetail detail) { return os << Text(detail); }

}  // namespace commons
