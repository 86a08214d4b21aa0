#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "datastore/DbConnection.h"

namespace qw {

class TdmDBCommon;

// The operator's own statement of a stored-SQL task. It runs as written, one statement
// and no more, on the module's connection in a transaction of its own. It does not go
// through ExecSQL: that logs the statement and keeps it in the crash report, and the
// text may hold a password.

// Why the statement may not run; empty when it may. Refused: nothing but blanks and
// comments, more than one statement (a ";" followed by more than blanks and comments
// outside literals and comments), and on the embedded database ATTACH, DETACH and VACUUM
// INTO, which would let the text write files anywhere the server may (it runs as root).
// On MySQL a backslash inside a literal escapes the next character and a "/*!" comment
// is code.
std::string StoredStatementRefusal(std::string_view sql, TDBKind kind);

// The text as it is run: on MySQL every backslash doubled, so the operator's backslashes
// stay what they are; the other kinds unchanged.
std::string StoredStatementText(std::string_view sql, TDBKind kind);

// A backend's message about the statement with what it quotes of the text taken out: the
// literals of three characters or more replaced by *** and the excerpt after "near "
// (MySQL's "near '...' at line", SQLite's 'near "..."') dropped.
std::string StoredStatementError(std::string_view message, std::string_view sql, TDBKind kind);

// The refusal of StoredStatementRefusal, raised by RunStoredStatement.
class EStatementRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the statement on the module's connection in a transaction of its own (rolled back
// when it fails). Caller holds ServerLock. Raises EStatementRefused (nothing run) or the
// backend's error; nothing is logged here.
void RunStoredStatement(TdmDBCommon& db, const std::string& sql);

}  // namespace qw
