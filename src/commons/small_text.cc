/*
 * Stream output of a SmallText, writing its bytes as view() yields them.
 */
#include "commons/small_text.h"

#include <ostream>

namespace commons {

std::ostream& operator<<(std::ostream& os, const SmallText& t) { return os << t.view(); }

}  // namespace commons
