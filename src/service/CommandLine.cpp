#include "service/CommandLine.h"

#include <strings.h>

namespace qw {

namespace {

bool IsSwitch(const std::string& arg, const char* name) {
  return arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') &&
         ::strcasecmp(arg.c_str() + 1, name) == 0;
}

}  // namespace

std::string TCommandLine::Parameter(size_t n) const {
  return n >= 1 && n <= parameters.size() ? parameters[n - 1] : std::string();
}

TCommandLine TCommandLine::Parse(int argc, const char* const* argv) {
  TCommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (IsSwitch(arg, "INSTALL"))
      cl.mode = Mode::Install;
    else if (IsSwitch(arg, "UNINSTALL"))
      cl.mode = Mode::Uninstall;
    cl.parameters.push_back(std::move(arg));
  }
  return cl;
}

}  // namespace qw
