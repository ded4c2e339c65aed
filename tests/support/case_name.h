// Readable names for the cases of a parameterized test, made from each case's own description.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

// The description's letters and digits, every other run of characters as one underscore, cut at
// a word's end to at most `max` characters: "declared length one past the bytes: rejected" gives
// "declared_length_one_past_the_bytes_rejected". The names stay the same from run to run and
// short enough to read in a list of tests; should two cases come out alike, the test program
// refuses to start, naming them.
inline std::string CaseName(std::string_view description, std::size_t max = 72) {
  std::string name;
  for (const char c : description) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name.push_back(c);
    } else if (!name.empty() && name.back() != '_') {
      name.push_back('_');
    }
  }
  if (name.size() > max) {
    const std::size_t cut = name.rfind('_', max);
    name.resize(cut == std::string::npos || cut == 0 ? max : cut);
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "unnamed" : name;
}

}  // namespace testsupport
