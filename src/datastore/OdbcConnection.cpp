#include "datastore/OdbcConnection.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "datastore/TextCodec.h"

namespace qw {

namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager must use UTF-16");

SQLWCHAR* W(std::u16string& s) {
  return reinterpret_cast<SQLWCHAR*>(s.data());
}

std::string FromW(const SQLWCHAR* p, size_t n) {
  return Utf16ToCp1252(std::u16string_view(reinterpret_cast<const char16_t*>(p), n));
}

// The diagnostics of a handle as one error: the first record's native number and state,
// the messages of all records.
EDatabaseError DiagError(SQLSMALLINT type, SQLHANDLE handle, const std::string& context) {
  std::string message;
  long firstNative = 0;
  std::string firstState;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR text[1024];
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text, 1024, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string st = FromW(state, 5);
    if (i == 1) {
      firstNative = native;
      firstState = st;
    } else if (firstNative == 0 && native != 0) {
      firstNative = native;
    }
    if (!message.empty()) message += " ";
    message += st + " " + FromW(text, std::min<size_t>(len, 1023));
  }
  if (message.empty()) message = "unknown ODBC error";
  if (!context.empty()) message = context + ": " + message;
  return EDatabaseError(message, firstNative, firstState);
}

[[noreturn]] void FailStatement(SQLHSTMT h) {
  throw DiagError(SQL_HANDLE_STMT, h, {});
}

// A text as the driver takes it: UTF-16, NUL-terminated, so a NUL inside would cut the
// statement short and is refused.
std::u16string StatementText(const std::string& sql) {
  if (sql.find('\0') != std::string::npos)
    throw EDatabaseError("A statement may not contain a NUL character");
  return Cp1252ToUtf16(sql);
}

class Statement {
 public:
  explicit Statement(SQLHDBC dbc) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_)))
      throw DiagError(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, h_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT Get() const { return h_; }
  [[noreturn]] void Fail() const { FailStatement(h_); }

  // Runs the text; false when it ran but changed no row (SQL_NO_DATA).
  bool Run(const std::string& sql) {
    std::u16string text = StatementText(sql);
    SQLRETURN rc = SQLExecDirectW(h_, W(text), SQL_NTS);
    if (rc == SQL_NO_DATA) return false;
    if (!SQL_SUCCEEDED(rc)) Fail();
    return true;
  }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// How text travels between us and the driver: UTF-16 (SQL_C_WCHAR), or UTF-8 (SQL_C_CHAR)
// for the MariaDB driver, whose UTF-16 conversions take the characters U+00D8..U+00DB
// (Ø, Ù, Ú, Û) for surrogates: bound, they gain a character; read, they lose the next.
enum class TextForm { Utf16, Utf8 };

TextForm FormOf(TDBKind kind) {
  return kind == kDbMySql ? TextForm::Utf8 : TextForm::Utf16;
}

TDbValue ReadUtf8Text(SQLHSTMT h, SQLUSMALLINT col) {
  std::string acc;
  std::vector<char> buf(8192);
  const SQLLEN bufBytes = static_cast<SQLLEN>(buf.size());
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(h, col, SQL_C_CHAR, buf.data(), bufBytes, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) FailStatement(h);
    if (ind == SQL_NULL_DATA) return TDbValue();
    bool partial = rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind >= bufBytes);
    acc.append(buf.data(), partial ? buf.size() - 1 : static_cast<size_t>(ind));
    if (!partial) break;
  }
  return TDbValue(Utf8ToCp1252(acc));
}

TDbValue ReadText(SQLHSTMT h, SQLUSMALLINT col, TextForm form) {
  if (form == TextForm::Utf8) return ReadUtf8Text(h, col);
  std::u16string acc;
  std::vector<SQLWCHAR> buf(4096);
  const SQLLEN bufBytes = static_cast<SQLLEN>(buf.size() * sizeof(SQLWCHAR));
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(h, col, SQL_C_WCHAR, buf.data(), bufBytes, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) FailStatement(h);
    if (ind == SQL_NULL_DATA) return TDbValue();
    bool partial = rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind >= bufBytes);
    size_t chars = partial ? buf.size() - 1 : static_cast<size_t>(ind) / sizeof(SQLWCHAR);
    acc.append(reinterpret_cast<const char16_t*>(buf.data()), chars);
    if (!partial) break;
  }
  return TDbValue(Utf16ToCp1252(acc));
}

TDbValue ReadBinary(SQLHSTMT h, SQLUSMALLINT col) {
  std::string acc;
  std::vector<char> buf(8192);
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc =
        SQLGetData(h, col, SQL_C_BINARY, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) FailStatement(h);
    if (ind == SQL_NULL_DATA) return TDbValue();
    bool partial = rc == SQL_SUCCESS_WITH_INFO &&
                   (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(buf.size()));
    acc.append(buf.data(), partial ? buf.size() : static_cast<size_t>(ind));
    if (!partial) break;
  }
  return TDbValue(std::move(acc));
}

TDbValue ReadValue(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT type, SQLSMALLINT scale,
                   TextForm form) {
  SQLLEN ind = 0;
  switch (type) {
    case SQL_BIT:
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: {
      SQLBIGINT v = 0;
      if (!SQL_SUCCEEDED(SQLGetData(h, col, SQL_C_SBIGINT, &v, sizeof v, &ind))) FailStatement(h);
      return ind == SQL_NULL_DATA ? TDbValue() : TDbValue(static_cast<int64_t>(v));
    }
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      if (scale == 0) {
        SQLBIGINT v = 0;
        if (!SQL_SUCCEEDED(SQLGetData(h, col, SQL_C_SBIGINT, &v, sizeof v, &ind))) FailStatement(h);
        return ind == SQL_NULL_DATA ? TDbValue() : TDbValue(static_cast<int64_t>(v));
      }
      [[fallthrough]];
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      // Read as text and parsed here: the drivers' own conversion follows the process
      // locale, whose decimal separator may be a comma.
      TDbValue text = ReadText(h, col, form);
      if (text.IsNull()) return text;
      double v = 0;
      if (!ParseSqlNumber(text.AsString(), v))
        throw EDatabaseError("Unreadable number: " + text.AsString());
      return TDbValue(v);
    }
    case SQL_TYPE_TIME:
    case SQL_TIME: {
      SQL_TIME_STRUCT t{};
      if (!SQL_SUCCEEDED(SQLGetData(h, col, SQL_C_TYPE_TIME, &t, sizeof t, &ind))) FailStatement(h);
      if (ind == SQL_NULL_DATA) return TDbValue();
      return TDbValue::FromDateTime(EncodeTime(t.hour % 24, t.minute, t.second, 0));
    }
    case SQL_TYPE_DATE:
    case SQL_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT t{};
      if (!SQL_SUCCEEDED(SQLGetData(h, col, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind)))
        FailStatement(h);
      if (ind == SQL_NULL_DATA) return TDbValue();
      CivilDateTime c{t.year,
                      t.month,
                      t.day,
                      t.hour,
                      t.minute,
                      t.second,
                      static_cast<int>(t.fraction / 1000000)};
      TDateTime v = 0;
      // A "zero date" that MySQL may hold reads as no value.
      return TryEncodeDateTime(c, v) ? TDbValue::FromDateTime(v) : TDbValue();
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return ReadBinary(h, col);
    default:
      return ReadText(h, col, form);
  }
}

}  // namespace

TOdbcConnection::TOdbcConnection(TDBKind kind, const std::string& connectionString,
                                 const std::string& password, int loginTimeoutSeconds)
    : kind_(kind) {
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
    throw EDatabaseError("Unable to start the ODBC driver manager");
  env_ = env;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    EDatabaseError e = DiagError(SQL_HANDLE_ENV, env, "SQLAllocHandle");
    Close();
    throw e;
  }
  dbc_ = dbc;
  SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(loginTimeoutSeconds)), 0);
  std::string full = connectionString;
  if (!password.empty()) {
    if (!full.empty() && full.back() != ';') full += ';';
    full += "Pwd=" + BracedValue(password) + ";";
  }
  std::u16string text = Cp1252ToUtf16(full);
  std::fill(full.begin(), full.end(), '\0');
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(text), static_cast<SQLSMALLINT>(text.size()),
                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  std::fill(text.begin(), text.end(), u'\0');
  if (!SQL_SUCCEEDED(rc)) {
    EDatabaseError e = DiagError(SQL_HANDLE_DBC, dbc, {});
    Close();
    throw e;
  }
  connected_ = true;
  try {
    if (kind_ == kDbMySql) ClearNoBackslashEscapes();
  } catch (...) {
    Close();
    throw;
  }
}

TOdbcConnection::~TOdbcConnection() {
  Close();
}

void TOdbcConnection::Close() {
  // Statement handles go before their connection.
  statements_.Clear();
  if (dbc_) {
    if (connected_) {
      // A connection wrapped by another (the module's) keeps no transaction count of its
      // own: whether work is open is known from autocommit.
      if (inWork_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
      SQLDisconnect(dbc_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = nullptr;
  }
  if (env_) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = nullptr;
  }
  connected_ = false;
  inWork_ = false;
  ForgetTransactions();
}

bool TOdbcConnection::DriverInstalled(std::string_view driverName) {
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  bool found = false;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  SQLWCHAR desc[256];
  SQLWCHAR attrs[1024];
  SQLSMALLINT descLen = 0, attrsLen = 0;
  while (!found &&
         SQL_SUCCEEDED(SQLDriversW(env, direction, desc, 256, &descLen, attrs, 1024, &attrsLen))) {
    direction = SQL_FETCH_NEXT;
    found = SameFieldName(FromW(desc, std::min<SQLSMALLINT>(descLen, 255)), driverName);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return found;
}

std::string TOdbcConnection::BracedValue(std::string_view value) {
  bool brace = !value.empty() && (value.front() == ' ' || value.back() == ' ');
  for (char ch : value)
    if (ch == ';' || ch == '{' || ch == '}' || ch == '=') brace = true;
  if (!brace) return std::string(value);
  std::string out = "{";
  for (char ch : value) {
    if (ch == '}') out += '}';
    out += ch;
  }
  out += '}';
  return out;
}

void TOdbcConnection::ClearNoBackslashEscapes() {
  TDbResult r = Query("SELECT @@SESSION.sql_mode");
  std::string mode = r.rows.empty() ? std::string() : r.rows[0][0].AsString();
  std::string kept;
  bool changed = false;
  size_t start = 0;
  while (start <= mode.size()) {
    size_t comma = mode.find(',', start);
    std::string item = mode.substr(start, comma == std::string::npos ? comma : comma - start);
    if (SameFieldName(item, "NO_BACKSLASH_ESCAPES") || SameFieldName(item, "ANSI_QUOTES")) {
      changed = true;
    } else if (!item.empty()) {
      kept += (kept.empty() ? "" : ",") + item;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The mode names are letters and underscores only: safe inside the literal.
  if (changed) Execute("SET SESSION sql_mode='" + kept + "'");
}

namespace {

// A kept statement the server or driver no longer takes as it is: MySQL after a change of
// the tables under it (the server's request, or the driver finding other result
// columns), SQL Server when its handle went with the session.
constexpr long kMySqlNeedReprepare = 1615;
constexpr long kMySqlNewMetadata = 2057;
constexpr long kSqlServerUnknownPrepared = 8179;

bool StaleStatement(const EDatabaseError& e) {
  return e.NativeError() == kMySqlNeedReprepare || e.NativeError() == kMySqlNewMetadata ||
         e.NativeError() == kSqlServerUnknownPrepared;
}

// The rows changed by a statement that ran; later results of a batch carry the errors of
// its later statements.
int64_t FinishExecute(SQLHSTMT h) {
  SQLLEN count = -1;
  SQLRowCount(h, &count);
  for (;;) {
    SQLRETURN rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) FailStatement(h);
  }
  return count;
}

// Every row of the first result that has columns.
// Every row of the first result that has columns; kept, when given, holds the columns as
// described at an earlier run of the same statement.
TDbResult ReadResult(SQLHSTMT h, TextForm form, TOdbcConnection::ResultColumns* kept = nullptr) {
  TDbResult result;
  SQLSMALLINT n = 0;
  for (;;) {
    if (!SQL_SUCCEEDED(SQLNumResultCols(h, &n))) FailStatement(h);
    if (n > 0) break;
    SQLRETURN rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) return result;
    if (!SQL_SUCCEEDED(rc)) FailStatement(h);
  }
  TOdbcConnection::ResultColumns described;
  TOdbcConnection::ResultColumns& columns = kept ? *kept : described;
  if (columns.names.size() != static_cast<size_t>(n)) {
    columns = {};
    for (SQLSMALLINT i = 0; i < n; ++i) {
      SQLWCHAR name[256];
      SQLSMALLINT nameLen = 0, type = 0, scale = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(
              SQLDescribeColW(h, i + 1, name, 256, &nameLen, &type, &size, &scale, &nullable)))
        FailStatement(h);
      columns.names.push_back(FromW(name, std::min<SQLSMALLINT>(nameLen, 255)));
      columns.types.push_back(type);
      columns.scales.push_back(scale);
    }
  }
  result.columns = columns.names;
  const std::vector<short>& types = columns.types;
  const std::vector<short>& scales = columns.scales;
  for (;;) {
    SQLRETURN rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) FailStatement(h);
    std::vector<TDbValue> row;
    row.reserve(n);
    for (SQLSMALLINT i = 0; i < n; ++i)
      row.push_back(ReadValue(h, i + 1, types[i], scales[i], form));
    result.rows.push_back(std::move(row));
  }
  return result;
}

// The buffer of one bound value; it must not move until the statement's values are reset.
struct BoundValue {
  SQLLEN indicator = 0;
  SQLBIGINT integer = 0;
  double number = 0;
  SQL_TIMESTAMP_STRUCT timestamp{};
  std::string decimal;  // money, or UTF-8 text
  std::u16string text;
};

// Text longer than this goes as a long text (SQL Server's nvarchar limit).
constexpr size_t kLongTextChars = 4000;

void BindValue(SQLHSTMT h, SQLUSMALLINT place, const TDbParam& p, BoundValue& v, TextForm form) {
  SQLSMALLINT cType = SQL_C_CHAR, sqlType = SQL_VARCHAR, digits = 0;
  SQLULEN size = 1;
  SQLPOINTER buffer = nullptr;
  SQLLEN bufferBytes = 0;
  switch (p.GetKind()) {
    case TDbParam::Kind::Null:
      v.indicator = SQL_NULL_DATA;
      buffer = v.decimal.data();
      break;
    case TDbParam::Kind::Integer:
      v.integer = p.AsInteger();
      cType = SQL_C_SBIGINT, sqlType = SQL_BIGINT, size = 19;
      buffer = &v.integer;
      v.indicator = sizeof v.integer;
      break;
    case TDbParam::Kind::Float:
      v.number = p.BoundFloat();
      cType = SQL_C_DOUBLE, sqlType = SQL_DOUBLE, size = 15;
      buffer = &v.number;
      v.indicator = sizeof v.number;
      break;
    case TDbParam::Kind::Money:
      // As decimal text with four decimals: exact on every kind, whatever the locale.
      v.decimal = p.AsMoney().ToFixed4();
      sqlType = SQL_DECIMAL, size = 19, digits = 4;
      buffer = v.decimal.data();
      bufferBytes = v.indicator = static_cast<SQLLEN>(v.decimal.size());
      break;
    case TDbParam::Kind::Date:
    case TDbParam::Kind::DateTime: {
      CivilDateTime c = p.Civil();
      v.timestamp = {static_cast<SQLSMALLINT>(c.year),
                     static_cast<SQLUSMALLINT>(c.month),
                     static_cast<SQLUSMALLINT>(c.day),
                     static_cast<SQLUSMALLINT>(c.hour),
                     static_cast<SQLUSMALLINT>(c.minute),
                     static_cast<SQLUSMALLINT>(c.second),
                     0};
      cType = SQL_C_TYPE_TIMESTAMP, sqlType = SQL_TYPE_TIMESTAMP, size = 19;
      buffer = &v.timestamp;
      v.indicator = sizeof v.timestamp;
      break;
    }
    case TDbParam::Kind::Text:
      if (form == TextForm::Utf8) {
        v.decimal = Cp1252ToUtf8(p.BoundText());
        sqlType = v.decimal.size() > kLongTextChars ? SQL_LONGVARCHAR : SQL_VARCHAR;
        size = std::max<SQLULEN>(v.decimal.size(), 1);
        buffer = v.decimal.data();
        bufferBytes = v.indicator = static_cast<SQLLEN>(v.decimal.size());
        break;
      }
      v.text = Cp1252ToUtf16(p.BoundText());
      cType = SQL_C_WCHAR;
      sqlType = v.text.size() > kLongTextChars ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      size = std::max<SQLULEN>(v.text.size(), 1);
      buffer = v.text.data();
      bufferBytes = v.indicator = static_cast<SQLLEN>(v.text.size() * sizeof(char16_t));
      break;
  }
  SQLRETURN rc = SQLBindParameter(h, place, SQL_PARAM_INPUT, cType, sqlType, size, digits, buffer,
                                  bufferBytes, &v.indicator);
  if (!SQL_SUCCEEDED(rc))
    throw DiagError(SQL_HANDLE_STMT, h, "binding value " + std::to_string(place));
}

// Closes the cursor of a kept statement and unbinds its values when a run ends, however
// it ends, so that it is ready for the next run.
class RunGuard {
 public:
  explicit RunGuard(SQLHSTMT h) : h_(h) {}
  ~RunGuard() {
    SQLFreeStmt(h_, SQL_CLOSE);
    SQLFreeStmt(h_, SQL_RESET_PARAMS);
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  SQLHSTMT h_;
};

}  // namespace

int64_t TOdbcConnection::Execute(const std::string& sql) {
  if (!connected_) throw EDatabaseError("Connection closed");
  if (ChangesSchema(sql)) ForgetStatements();
  Statement st(dbc_);
  if (!st.Run(sql)) return 0;
  return FinishExecute(st.Get());
}

TDbResult TOdbcConnection::Query(const std::string& sql) {
  if (!connected_) throw EDatabaseError("Connection closed");
  Statement st(dbc_);
  if (!st.Run(sql)) return TDbResult();
  return ReadResult(st.Get(), FormOf(kind_));
}

TOdbcConnection::PreparedStatement::PreparedStatement(void* dbc, const std::string& sql) {
  std::u16string text = StatementText(sql);
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h)))
    throw DiagError(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
  if (!SQL_SUCCEEDED(SQLPrepareW(h, W(text), static_cast<SQLINTEGER>(text.size())))) {
    EDatabaseError e = DiagError(SQL_HANDLE_STMT, h, {});
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    throw e;
  }
  h_ = h;
  SQLSMALLINT n = 0;
  if (SQL_SUCCEEDED(SQLNumParams(h, &n))) places_ = n;
}

TOdbcConnection::PreparedStatement::~PreparedStatement() {
  if (h_) SQLFreeHandle(SQL_HANDLE_STMT, h_);
}

TOdbcConnection::PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : h_(std::exchange(other.h_, nullptr)), places_(other.places_) {}

TOdbcConnection::PreparedStatement& TOdbcConnection::Prepared(const std::string& sql) {
  if (PreparedStatement* kept = statements_.Find(sql)) return *kept;
  return statements_.Add(sql, PreparedStatement(dbc_, sql));
}

template <typename Run>
auto TOdbcConnection::RunPrepared(const std::string& sql, const TDbParams& params, Run run,
                                  bool runAgain) {
  if (!connected_) throw EDatabaseError("Connection closed");
  for (int attempt = 0;; ++attempt) {
    PreparedStatement& st = Prepared(sql);
    if (st.Places() >= 0 && static_cast<size_t>(st.Places()) != params.size())
      throw EDatabaseError("The statement has " + std::to_string(st.Places()) +
                           " places for values, " + std::to_string(params.size()) + " given");
    bool executed = false;
    try {
      SQLHSTMT h = st.Handle();
      std::vector<BoundValue> values(params.size());
      RunGuard guard(h);
      for (size_t i = 0; i < params.size(); ++i)
        BindValue(h, static_cast<SQLUSMALLINT>(i + 1), params[i], values[i], FormOf(kind_));
      SQLRETURN rc = SQLExecute(h);
      if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) FailStatement(h);
      executed = true;
      return run(h, rc != SQL_NO_DATA, st.Columns());
    } catch (const EDatabaseError& e) {
      // Prepared again once; a statement that ran is run again only when asked (reads).
      if (attempt > 0 || !StaleStatement(e) || (executed && !runAgain)) throw;
    }
    // Freeing the handle also ends what the driver had pending on it.
    statements_.Remove(sql);
  }
}

int64_t TOdbcConnection::Execute(const std::string& sql, const TDbParams& params) {
  if (ChangesSchema(sql)) ForgetStatements();
  return RunPrepared(
      sql, params,
      [](SQLHSTMT h, bool ran, ResultColumns&) -> int64_t { return ran ? FinishExecute(h) : 0; },
      false);
}

TDbResult TOdbcConnection::Query(const std::string& sql, const TDbParams& params) {
  return RunPrepared(
      sql, params,
      [form = FormOf(kind_)](SQLHSTMT h, bool ran, ResultColumns& columns) {
        return ran ? ReadResult(h, form, &columns) : TDbResult();
      },
      true);
}

void TOdbcConnection::ForgetStatements() {
  statements_.Clear();
}

int64_t TOdbcConnection::LastInsertId() {
  TDbResult r = Query(kind_ == kDbSqlServer ? "SELECT CAST(@@IDENTITY AS bigint)"
                                            : "SELECT LAST_INSERT_ID()");
  return r.rows.empty() ? 0 : r.rows[0][0].AsInteger();
}

void TOdbcConnection::SetAutocommit(bool on) {
  SQLRETURN rc = SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT,
                                    reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(
                                        on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
                                    SQL_IS_UINTEGER);
  if (!SQL_SUCCEEDED(rc)) throw DiagError(SQL_HANDLE_DBC, dbc_, "autocommit");
  inWork_ = !on;
}

void TOdbcConnection::EndTransaction(bool commit) {
  if (!connected_) throw EDatabaseError("Connection closed");
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK);
  EDatabaseError failure("");
  bool failed = !SQL_SUCCEEDED(rc);
  if (failed) failure = DiagError(SQL_HANDLE_DBC, dbc_, commit ? "commit" : "rollback");
  SetAutocommit(true);
  if (failed) throw failure;
}

void TOdbcConnection::BeginWork() {
  if (!connected_) throw EDatabaseError("Connection closed");
  SetAutocommit(false);
}
void TOdbcConnection::CommitWork() {
  EndTransaction(true);
}
void TOdbcConnection::RollbackWork() {
  EndTransaction(false);
}

void TOdbcConnection::SetSavepoint(const std::string& name) {
  Execute((kind_ == kDbSqlServer ? "SAVE TRANSACTION " : "SAVEPOINT ") + name);
}
void TOdbcConnection::RollbackToSavepoint(const std::string& name) {
  Execute((kind_ == kDbSqlServer ? "ROLLBACK TRANSACTION " : "ROLLBACK TO SAVEPOINT ") + name);
}
void TOdbcConnection::ReleaseSavepoint(const std::string& name) {
  // SQL Server keeps savepoints until the transaction ends.
  if (kind_ != kDbSqlServer) Execute("RELEASE SAVEPOINT " + name);
}

}  // namespace qw
