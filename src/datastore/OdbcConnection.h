#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datastore/DbConnection.h"
#include "datastore/StatementCache.h"

namespace qw {

// A SQL Server (kind 1, FreeTDS driver) or MySQL (kind 2, MariaDB Unicode driver)
// connection through the unixODBC driver manager, with the wide (UTF-16) calls: text
// goes out and comes back converted from and to Windows-1252. Failures raise
// EDatabaseError with the first diagnostic's native error number and SQLSTATE and the
// text of all of them.
//
// Bound statements keep a prepared statement handle per text (SQLPrepare once,
// SQLBindParameter and SQLExecute each run, the cursor closed and the values unbound
// after it). Text is bound as UTF-16 of its full length (a NUL inside is kept), money
// as a four-decimal DECIMAL, date-times as timestamps of whole seconds.
class TOdbcConnection : public TDbConnection {
 public:
  // Connects. connectionString carries no password: the password is added here as the
  // last attribute (braced), only for the call, and kept nowhere. On MySQL the session's
  // sql_mode loses NO_BACKSLASH_ESCAPES and ANSI_QUOTES, which would change what the
  // literals of the dialect mean.
  TOdbcConnection(TDBKind kind, const std::string& connectionString, const std::string& password,
                  int loginTimeoutSeconds = 15);
  ~TOdbcConnection() override;

  // The columns of a result, described once for a kept statement (describing costs a
  // conversion per column name at every run otherwise); described again when their number
  // changes.
  struct ResultColumns {
    std::vector<std::string> names;
    std::vector<short> types, scales;  // SQLSMALLINT
  };

  // Whether the driver manager knows a driver of that name (letter case ignored).
  static bool DriverInstalled(std::string_view driverName);
  // A connection-string attribute value, braced when it holds a character that would end
  // or open one (";", "{", "}", "=", blanks at either end); "}" inside braces is doubled.
  static std::string BracedValue(std::string_view value);

  // TDbConnection
  TDBKind Kind() const override { return kind_; }
  bool Connected() const override { return connected_; }
  void Close() override;
  int64_t Execute(const std::string& sql) override;
  TDbResult Query(const std::string& sql) override;
  int64_t Execute(const std::string& sql, const TDbParams& params) override;
  TDbResult Query(const std::string& sql, const TDbParams& params) override;
  void ForgetStatements() override;
  TStatementCacheInfo StatementCache() const override { return statements_.Info(); }
  void SetStatementCacheCapacity(size_t capacity) override { statements_.SetCapacity(capacity); }
  int64_t LastInsertId() override;
  void BeginWork() override;
  void CommitWork() override;
  void RollbackWork() override;
  void SetSavepoint(const std::string& name) override;
  void RollbackToSavepoint(const std::string& name) override;
  void ReleaseSavepoint(const std::string& name) override;

 private:
  void SetAutocommit(bool on);
  void EndTransaction(bool commit);
  void ClearNoBackslashEscapes();

  // A statement handle prepared for one text; frees the handle when it goes.
  class PreparedStatement {
   public:
    PreparedStatement(void* dbc, const std::string& sql);
    ~PreparedStatement();
    PreparedStatement(PreparedStatement&& other) noexcept;
    PreparedStatement& operator=(PreparedStatement&&) = delete;
    void* Handle() const { return h_; }
    int Places() const { return places_; }  // -1 when the driver does not say
    ResultColumns& Columns() { return columns_; }

   private:
    void* h_ = nullptr;  // SQLHSTMT
    int places_ = -1;
    ResultColumns columns_;
  };
  // The kept statement of the text, prepared when there is none.
  PreparedStatement& Prepared(const std::string& sql);
  // Binds and executes; run(handle, ran, columns) reads what the statement gave. The statement is
  // closed and unbound afterwards. A statement found stale (the schema changed under it) is
  // prepared again and run once more, if it had not run yet or runAgain allows it (reads).
  template <typename Run>
  auto RunPrepared(const std::string& sql, const TDbParams& params, Run run, bool runAgain);

  TDBKind kind_;
  void* env_ = nullptr;  // SQLHENV
  void* dbc_ = nullptr;  // SQLHDBC
  bool connected_ = false;
  bool inWork_ = false;  // autocommit off: a transaction of the backend is open
  TStatementCache<PreparedStatement> statements_;
};

}  // namespace qw
