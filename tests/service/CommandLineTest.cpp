#include "service/CommandLine.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(CommandLine, InstallSwitches) {
  using Mode = TCommandLine::Mode;
  struct Case {
    std::vector<const char*> args;
    Mode mode;
    bool parameters;
  } cases[] = {
      {{"qs"}, Mode::Run, false},
      {{"qs", "/INSTALL"}, Mode::Install, true},
      {{"qs", "-install"}, Mode::Install, true},
      {{"qs", "/Install"}, Mode::Install, true},
      {{"qs", "-UnInstall"}, Mode::Uninstall, true},
      {{"qs", "install"}, Mode::Run, true},    // no switch character
      {{"qs", "/installx"}, Mode::Run, true},  // another word
      {{"qs", "--install"}, Mode::Run, true},  // not our switch form
      {{"qs", "8080", "/install"}, Mode::Install, true},
  };
  for (const auto& c : cases) {
    TCommandLine cl = TCommandLine::Parse(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(cl.mode, c.mode) << c.args.back();
    EXPECT_EQ(cl.HasParameters(), c.parameters) << c.args.back();
  }
}

TEST(CommandLine, ParametersAreNumberedFromOne) {
  const char* args[] = {"qs", "8080", "10.0.0.1"};
  TCommandLine cl = TCommandLine::Parse(3, args);
  EXPECT_EQ(cl.Parameter(1), "8080");
  EXPECT_EQ(cl.Parameter(2), "10.0.0.1");
  EXPECT_EQ(cl.Parameter(3), "");
  EXPECT_EQ(cl.Parameter(0), "");
}

}  // namespace
}  // namespace qw
