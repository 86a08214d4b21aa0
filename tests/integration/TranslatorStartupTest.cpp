// The real binary: the texts are loaded before anything else can run.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TranslatorStartupTest : public test::ServerFixture {
 protected:
  int Run(std::vector<std::string> args) { return RunToEnd(std::move(args)); }
};

TEST_F(TranslatorStartupTest, MissingLanguageFileEndsTheProcess) {
  EXPECT_EQ(Run({}), 3) << Output();
  EXPECT_NE(Log().find("\"Can't find language.txt. Please reinstall Quaywise Server !\",\"0\"\r\n"),
            std::string::npos)
      << Log();
  EXPECT_NE(Output().find("Can't find language.txt"), std::string::npos) << Output();
}

TEST_F(TranslatorStartupTest, MissingUserLanguageFileIsNoError) {
  fs::create_directories(DataFolder());
  fs::copy_file(fs::path(test::SourceDir()) / "data/language.txt",
                fs::path(DataFolder()) / "language.txt");
  // A parameter keeps the database module away, so the start fails later, on its own.
  EXPECT_EQ(Run({"--no-database"}), 1) << Output();
  EXPECT_EQ(Log().find("language.txt"), std::string::npos) << Log();
  EXPECT_NE(Log().find("\"Failed to start engines.\",\"0\""), std::string::npos) << Log();
}

}  // namespace
}  // namespace qw
