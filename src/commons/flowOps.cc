#include "commons/data.h"

namespace commons {

void Flow::Get_Set_SNI() {}

}  // namespace commons
