// Hexadecimal test data, shared by the tests and the benchmarks (header-only, so that the
// benchmark programs need no test library).
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Bytes from hexadecimal text; every other character (blanks, line breaks) is skipped.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The bytes of a hexadecimal fixture file under tests/fixtures/ ("tls/curl_clienthello.hex").
inline Bytes FixtureHex(const std::string& relative) {
#ifdef FLOWSIFT_SOURCE_DIR
  // __FILE__ may be relative to the build folder (a compiler cache rewrites paths that way).
  const std::string tests = std::string(FLOWSIFT_SOURCE_DIR) + "/tests";
#else
  const std::string here = __FILE__;
  const std::string tests = here.substr(0, here.rfind("/support/"));
#endif
  std::ifstream f(tests + "/fixtures/" + relative);
  std::stringstream ss;
  ss << f.rdbuf();
  return FromHex(ss.str());
}

}  // namespace testsupport
