#include "datastore/SqlSecrets.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(SqlSecrets, MasksPasswordValues) {
  struct Case {
    std::string sql;
    bool mysql;
    std::string masked;
  } cases[] = {
      {"Update Operators Set Password='pw1' Where Login='x'", false,
       "Update Operators Set Password='***' Where Login='x'"},
      {"Update Users Set [PasswordMD5] = 'ABC', Name='n'", false,
       "Update Users Set [PasswordMD5] = '***', Name='n'"},
      {"Select * From Users Where Login='a' And Password<>'p''q'", false,
       "Select * From Users Where Login='a' And Password<>'***'"},
      {"Update Locations Set `Password`='a\\'b' Where 1", true,
       "Update Locations Set `Password`='***' Where 1"},
      {"Insert into Users (Login, Password, Name) Values ('l', 'secret', 'n')", false,
       "Insert into Users (Login, Password, Name) Values ('l', '***', 'n')"},
      {"INSERT INTO Operators (Password, Login) VALUES (UPPER('s'), 'l'), ('t', 'm')", false,
       "INSERT INTO Operators (Password, Login) VALUES (UPPER('***'), 'l'), ('***', 'm')"},
      {"Insert into Users (IDUser, Password) Select IDUser, 'x' From Users Union All Select 1, 'y'",
       false,
       "Insert into Users (IDUser, Password) Select IDUser, '***' From Users Union All Select 1, "
       "'***'"},
      {"Insert into Users (Login, [Password]) Values (\"l\", \"seed\")", false,
       "Insert into Users (Login, [Password]) Values (\"l\", \"***\")"},
      {"Update Users Set Login='Password=x'", false, "Update Users Set Login='Password=x'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> secrets;
    EXPECT_EQ(MaskSqlSecrets(c.sql, c.mysql, &secrets), c.masked);
  }
  std::vector<std::string> secrets;
  MaskSqlSecrets("Update Locations Set Password='a\\'b'", true, &secrets);
  EXPECT_EQ(ScrubSecrets("near 'a\\'b' and a'b", secrets), "near '***' and ***");
}

}  // namespace
}  // namespace qw
