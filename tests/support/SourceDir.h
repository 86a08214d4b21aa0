#pragma once

#include <cstdlib>
#include <string>

namespace qw::test {

// The checkout, for the shipped files (data/): QW_SOURCE_DIR when set, else the folder the
// tests were built from.
inline std::string SourceDir() {
  const char* dir = ::getenv("QW_SOURCE_DIR");
  if (dir && *dir) return dir;
#ifdef QW_SOURCE_DIR_PATH
  return QW_SOURCE_DIR_PATH;
#else
  return ".";
#endif
}

}  // namespace qw::test
