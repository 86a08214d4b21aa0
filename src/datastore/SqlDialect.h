#pragma once

#include <string>
#include <string_view>

#include "CommonQuaywise/Money.h"
#include "datastore/DbConnection.h"
#include "datastore/DbValue.h"
#include "platform/DateTime.h"

namespace qw {

// The SQL spelling of one database kind. A value enters a statement bound to a `?`
// (TDbParam, the bound forms of TdmDBCommon and TDbConnection) or, where the text itself
// must stay dynamic, through a literal helper here; every construct whose spelling differs
// between the kinds is written by one of the shared forms below, so that no other code
// branches on the kind.
//
// Kind 0 is the embedded database: date-times are REAL day counts (so date arithmetic
// works on them as numbers), Now and Date are literals of the program's clock, booleans
// 1/0, identifiers in double quotes (its double-quoted string fallback is off). A kind
// other than 1 and 2 speaks kind 0's dialect. Literals never follow the locale: "." and
// ":" always.
//
// There is no dialect of "the" database: code takes it from the connection it runs the
// statement on (TdmDBCommon::Dialect), so a statement and its literals never disagree.
class TSqlDialect {
 public:
  explicit TSqlDialect(int kind) : kind_(kind == kDbSqlServer || kind == kDbMySql ? kind : 0) {}
  int Kind() const { return kind_; }

  // Literals.
  std::string BoolToSQL(bool value) const;
  // Fixed notation with the given decimals (0..15), never an exponent, never rounded to
  // fewer significant digits. Raises EDatabaseError for a NaN or an infinity.
  std::string FloatToSQL(double value, int decimals) const;
  // Amounts: exactly four decimals.
  std::string FloatToSQL(Money value) const { return value.ToFixed4(); }
  std::string DateToSQL(TDateTime date) const;
  std::string DateTimeToSQL(TDateTime dateTime) const;  // whole seconds
  // The date-time literal for the Access-spelled statements of AdaptAccessSpelling.
  std::string DateTimeToSeedSQL(TDateTime dateTime) const;
  std::string SQLNow() const;
  std::string SQLCurrentDate() const;
  // A text literal: single quotes doubled; on MySQL backslashes and NUL escaped too, so
  // that no value changes what the statement means. NUL bytes are dropped on the other
  // kinds, whose parsers would end the text there.
  std::string QuotedStr(std::string_view text) const;
  std::string ValueToSQL(const TDbValue& value) const;
  // An identifier (a reserved word such as the column Limit, a table or database name).
  std::string QuoteSQLName(std::string_view name) const;

  // Shared forms.
  // A money expression rounded to four decimals, as every amount is stored: a relative
  // update writes "Balance=" + RoundMoney("Balance - ?"), so that the doubles of the
  // embedded database and of MySQL hold exactly the amount meant and never drift.
  std::string RoundMoney(std::string_view moneyExpression) const;
  // "Select " + TopPrefix(1) + "* From T Where ..." + LimitSuffix(1): the first row only.
  std::string TopPrefix(int rows) const;
  std::string LimitSuffix(int rows) const;
  // The value of a text column with a text expression appended; a null column counts as
  // empty (so the first append does not lose the text).
  std::string AppendText(std::string_view column, std::string_view textExpression) const;
  // A date-time expression plus a number of days (fractions allowed).
  std::string DateAddDays(std::string_view dateTimeExpression,
                          std::string_view daysExpression) const;
  // The calendar day of a date-time expression (its time of day dropped) plus a whole
  // number of days: a value of the date kind, to compare with DateToSQL literals.
  std::string DatePlusDays(std::string_view dateTimeExpression,
                           std::string_view daysExpression) const;
  // True when a date-time expression falls on the given day.
  std::string SameDay(std::string_view dateTimeExpression, TDateTime day) const;
  // A number of minutes as a time span of the date-time type.
  std::string MinutesAsTime(std::string_view minutesExpression) const;
  // Length in characters of a text expression.
  std::string TextLength(std::string_view textExpression) const;
  // True when prefix (a text expression) is where text (another) begins.
  std::string StartsWith(std::string_view textExpression, std::string_view prefixExpression) const;
  // An update of target that reads source too; assignments name target's columns
  // unqualified, where joins the two.
  std::string UpdateFrom(std::string_view target, std::string_view source,
                         std::string_view assignments, std::string_view where) const;

  // The seed and schema statements are written once in the Access spelling: text literals
  // between double quotes (a doubled double quote inside stands for one) and the column
  // Password written [Password]. This gives the statement in this kind's spelling: every
  // double-quoted literal becomes a literal of QuotedStr, [Password] outside literals
  // becomes Password (letter case ignored). Single-quoted literals pass unchanged.
  std::string AdaptAccessSpelling(std::string_view statement) const;

 private:
  int kind_;
};

// Flags read and written through one rule on every kind: any value other than 0 is true,
// and so is null.
bool GetFieldBool(const TDbValue& field);
void SetFieldBool(TDbRecord& record, std::string_view field, bool value);

}  // namespace qw
