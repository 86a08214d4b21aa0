#pragma once

#include <string>
#include <vector>

namespace qw {

// The process parameters as the service reads them.
struct TCommandLine {
  enum class Mode { Run, Install, Uninstall };
  Mode mode = Mode::Run;
  std::vector<std::string> parameters;  // without the program name

  bool Installing() const { return mode != Mode::Run; }
  bool HasParameters() const { return !parameters.empty(); }
  // The n-th parameter (1-based), empty when absent.
  std::string Parameter(size_t n) const;

  // A switch INSTALL or UNINSTALL anywhere, after "/" or "-", in any letter case.
  static TCommandLine Parse(int argc, const char* const* argv);
};

}  // namespace qw
