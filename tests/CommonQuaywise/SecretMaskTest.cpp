#include "CommonQuaywise/SecretMask.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(SecretMaskTest, MasksPasswordLikeValuesAndPayloads) {
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"TipoMessaggio=10\r\nLogin=bob\r\nPassword=s3cret\r\n",
       "TipoMessaggio=10\r\nLogin=bob\r\nPassword=*****\r\n"},
      {"password=x", "password=*****"},
      {"Operatore1.Password=abc\r\nOperatore1.Login=op",
       "Operatore1.Password=*****\r\nOperatore1.Login=op"},
      {"DBPASSWORDNEW=a=b\nX=1", "DBPASSWORDNEW=*****\nX=1"},
      {"Password=", "Password="},
      {"FileData=0123456789\r\nFilename=a.txt", "FileData=[10 bytes]\r\nFilename=a.txt"},
      {"imagedata=abc", "imagedata=[3 bytes]"},
      // The value may hold the word; only names count.
      {"Note=my password is x", "Note=my password is x"},
      {"no equals sign Password\r\n\r\nA=1", "no equals sign Password\r\n\r\nA=1"},
      {"", ""},
      // Runs of line breaks of every kind stay as they are.
      {"\n\n\r\rPassWord=x\r\n\n", "\n\n\r\rPassWord=*****\r\n\n"},
      {"a=1\r\rFILEDATA=\n", "a=1\r\rFILEDATA=[0 bytes]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace qw
