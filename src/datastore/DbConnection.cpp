#include "datastore/DbConnection.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/AsciiText.h"

namespace qw {

namespace {

// MySQL and MariaDB client errors of a link that is gone: server gone away, lost
// connection during a query, lost connection (system error), the server ended the idle
// session, the connection was killed.
constexpr long kMySqlLinkGone[] = {2006, 2013, 2055, 4031, 1927};

}  // namespace

bool IsLostConnection(TDBKind kind, const EDatabaseError& e) {
  if (dynamic_cast<const EDatabaseLost*>(&e)) return true;
  if (kind == kDbEmbedded) {
    const long primary = e.NativeError() & 0xFF;
    return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
  }
  if (e.SqlState().starts_with("08")) return true;
  return kind == kDbMySql && std::find(std::begin(kMySqlLinkGone), std::end(kMySqlLinkGone),
                                       e.NativeError()) != std::end(kMySqlLinkGone);
}

bool TDbConnection::ChangesSchema(std::string_view sql) {
  size_t b = sql.find_first_not_of(" \t\r\n(");
  if (b == std::string_view::npos) return false;
  size_t e = b;
  while (e < sql.size() && ascii::IsAlnum(sql[e])) ++e;
  std::string_view word = sql.substr(b, e - b);
  for (std::string_view w : {"ALTER", "CREATE", "DROP", "RENAME", "TRUNCATE", "ATTACH", "DETACH"})
    if (ascii::EqualsIgnoreCase(word, w)) return true;
  return false;
}

std::string TDbConnection::SavepointName(int depth) {
  return "qw_sp" + std::to_string(depth);
}

void TDbConnection::StartTransaction() {
  if (depth_ == 0)
    BeginWork();
  else
    SetSavepoint(SavepointName(depth_));
  ++depth_;
}

void TDbConnection::Commit() {
  if (depth_ == 0) throw EDatabaseError("Commit without a transaction");
  if (depth_ == 1) {
    // The transaction is over whatever the backend answers: a failed commit leaves
    // nothing to roll back on our side (the backend has rolled back or is gone).
    depth_ = 0;
    CommitWork();
  } else {
    --depth_;
    ReleaseSavepoint(SavepointName(depth_));
  }
}

void TDbConnection::Rollback() {
  if (depth_ == 0) return;
  if (depth_ == 1) {
    depth_ = 0;
    RollbackWork();
  } else {
    --depth_;
    std::string name = SavepointName(depth_);
    RollbackToSavepoint(name);
    ReleaseSavepoint(name);
  }
}

TDbTransaction::TDbTransaction(TDbConnection& connection) : connection_(connection) {
  connection_.StartTransaction();
}

TDbTransaction::~TDbTransaction() {
  if (!open_) return;
  try {
    connection_.Rollback();
  } catch (...) {
    // Nothing more can be undone; the error that brought us here is on its way up.
  }
}

void TDbTransaction::Commit() {
  open_ = false;
  connection_.Commit();
}

void TDbTransaction::Rollback() {
  open_ = false;
  connection_.Rollback();
}

}  // namespace qw
