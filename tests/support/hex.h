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
  const std::string here = __FILE__;
  std::ifstream f(here.substr(0, here.rfind("/support/")) + "/fixtures/" + relative);
  std::stringstream ss;
  ss << f.rdbuf();
  return FromHex(ss.str());
}

}  // namespace testsupport
