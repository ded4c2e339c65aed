#include "core/driver.h"

namespace core {

int Drive(const std::string&, const std::string&, const std::string&, const std::string&,
          const std::string&) {
  return 0;
}

}  // namespace core
