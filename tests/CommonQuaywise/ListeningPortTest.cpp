#include "CommonQuaywise/ListeningPort.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qw {
namespace {

// Sets the test offset for the life of the object, and takes it away afterwards.
class ScopedOffset {
 public:
  explicit ScopedOffset(const char* value) {
    if (value)
      ::setenv(kTestPortOffsetVariable, value, 1);
    else
      ::unsetenv(kTestPortOffsetVariable);
  }
  ~ScopedOffset() { ::unsetenv(kTestPortOffsetVariable); }
};

TEST(ListeningPort, TheTestOffsetMovesFixedPortsOnly) {
  struct Row {
    const char* offset;
    uint16_t standard;
    std::optional<uint16_t> expected;  // nothing: refused
  };
  const std::vector<Row> rows = {
      {nullptr, 9393, 9393},
      {"", 9393, 9393},
      {"0", 9393, 9393},
      {"1000", 9393, 10393},
      {"-9000", 9393, 393},
      {"+7", 9393, 9400},
      {"1000", 0, 0},  // any free port stays any free port
      {"56142", 9393, 65535},
      {"56143", 9393, std::nullopt},
      {"-9393", 9393, std::nullopt},
      {"abc", 9393, std::nullopt},
      {"10 ", 9393, std::nullopt},
      {"0x10", 9393, std::nullopt},
      {"99999999999", 9393, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset ? row.offset : "(unset)");
    ScopedOffset offset(row.offset);
    if (row.expected) {
      EXPECT_EQ(ListeningPort(row.standard), *row.expected);
    } else {
      try {
        ListeningPort(row.standard);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(kTestPortOffsetVariable), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace qw
