#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qw {

// Statements go to the error log and the crash report when they fail; the values they
// assign to password columns must not. MaskSqlSecrets replaces with *** every literal that
// is compared with or assigned to a column whose name contains "password" (letter case
// ignored) — "Password='x'", "[PasswordMD5] <> 'x'" — and every literal that an
// "INSERT INTO t (cols) VALUES (...)" gives such a column. The values found are added to
// secrets (as written between the quotes and as meant), so that a backend message quoting
// the statement can be cleaned with ScrubSecrets. mysqlEscapes: a backslash inside a
// single-quoted literal escapes the next character.
std::string MaskSqlSecrets(std::string_view sql, bool mysqlEscapes,
                           std::vector<std::string>* secrets = nullptr);
// text with every occurrence of each non-empty secret replaced by ***.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace qw
