#include "CommonQuaywise/ExceptionName.h"

#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/ProgramInstance.h"

namespace qw {
namespace {

TEST(ExceptionNameTest, NamesTheDynamicTypeWithoutNamespaces) {
  EXPECT_EQ(ExceptionClassName(EInstanceMissing("x")), "EInstanceMissing");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "runtime_error");
  std::system_error se(std::make_error_code(std::errc::io_error), "x");
  const std::exception& base = se;
  EXPECT_EQ(ExceptionClassName(base), "system_error");
}

}  // namespace
}  // namespace qw
