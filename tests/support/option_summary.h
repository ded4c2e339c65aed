// The option summary as -h prints it, written out once for the tests that compare it byte for byte.
#pragma once

#include <string>

namespace testsupport {

// The summary with the start-up defaults, for a program invoked as `program`.
std::string OptionSummaryText(const std::string& program);

}  // namespace testsupport
