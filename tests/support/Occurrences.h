#pragma once

#include <cstddef>
#include <string_view>

namespace qw::test {

// How many times what stands in text, overlapping ones counted (how often a log line came).
inline size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qw::test
