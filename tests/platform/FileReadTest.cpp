#include "platform/FileRead.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace qw {
namespace {

std::errc ErrorOf(const std::string& path) {
  try {
    ReadWholeFile(path);
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    return static_cast<std::errc>(e.code().value());
  }
  ADD_FAILURE() << path << " was read";
  return {};
}

TEST(FileRead, ReadsEveryByteOfLargeFiles) {
  test::TempDir dir;
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7 % 256);  // NULs too
  test::WriteFile(dir / "big", content);
  EXPECT_EQ(ReadWholeFile(dir / "big"), content);
  test::WriteFile(dir / "empty", "");
  EXPECT_EQ(ReadWholeFile(dir / "empty"), "");
  EXPECT_EQ(TryReadWholeFile(dir / "big"), content);
  // Files under /proc give no size but have content.
  EXPECT_NE(ReadWholeFile("/proc/self/status").find("Pid:"), std::string::npos);
}

TEST(FileRead, FailuresNameTheFileAndTheReason) {
  test::TempDir dir;
  EXPECT_EQ(ErrorOf(dir / "missing"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(ErrorOf(dir.Path()), std::errc::is_a_directory);
  // A pipe is refused rather than read (which would wait for a writer forever).
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf(dir / "pipe"), std::errc::invalid_argument);
  EXPECT_EQ(TryReadWholeFile(dir / "missing"), std::nullopt);
  EXPECT_EQ(TryReadWholeFile(dir.Path()), std::nullopt);
}

}  // namespace
}  // namespace qw
