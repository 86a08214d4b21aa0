#include "CommonQuaywise/Md5.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qw {
namespace {

// RFC 1321 appendix A.5.
TEST(Md5, ReferenceSuite) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MD5DigestToHex(MD5OfString(c.input)), c.digest) << c.input;
    EXPECT_EQ(MD5DigestToHex(MD5OfBytes(c.input.data(), c.input.size())), c.digest);
    // The incremental form, one byte at a time.
    TMD5Context ctx;
    for (char ch : c.input) ctx.Update(&ch, 1);
    EXPECT_EQ(MD5DigestToHex(ctx.Final()), c.digest) << c.input;
  }
}

TEST(Md5, CountLimitsTheBytesAndNulIsData) {
  const char bytes[] = {'a', 'b', 'c', 'x'};
  EXPECT_EQ(MD5OfBytes(bytes, 3), MD5OfString("abc"));
  EXPECT_NE(MD5OfString(std::string("abc\0", 4)), MD5OfString("abc"));
}

TEST(Md5, ContextIsSpentAfterFinal) {
  TMD5Context ctx;
  ctx.Update("abc");
  ctx.Final();
  EXPECT_THROW(ctx.Update("d"), std::logic_error);
  EXPECT_THROW(ctx.Final(), std::logic_error);
}

TEST(Md5, PasswordDigestIgnoresCaseAndSurroundingBlanks) {
  const std::string expected = MD5DigestToHex(MD5OfString("ABC"));
  for (const char* password : {"abc", "ABC", "  abc ", "\tAbC\r\n"})
    EXPECT_EQ(ComputePasswordMD5(password), expected) << password;
  EXPECT_NE(ComputePasswordMD5("a bc"), expected);
  // Only ASCII letters fold: the Windows-1252 "é" stays as it is.
  EXPECT_EQ(ComputePasswordMD5("\xE9t\xE9"), MD5DigestToHex(MD5OfString("\xE9T\xE9")));
}

}  // namespace
}  // namespace qw
