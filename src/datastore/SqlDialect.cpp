#include "datastore/SqlDialect.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/AsciiText.h"

namespace qw {

namespace {

// Day, month, year and time of a date-time, the milliseconds dropped.
CivilDateTime Civil(TDateTime value) {
  CivilDateTime c = DecodeDateTime(value);
  c.millisecond = 0;
  return c;
}

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  return ascii::EqualsIgnoreCase(text.substr(at, word.size()), word);
}

}  // namespace

std::string TSqlDialect::BoolToSQL(bool value) const {
  return value ? "1" : "0";
}

std::string TSqlDialect::FloatToSQL(double value, int decimals) const {
  if (!std::isfinite(value)) throw EDatabaseError("Invalid number for a SQL literal");
  if (decimals < 0) decimals = 0;
  if (decimals > 15) decimals = 15;
  std::string s = fmt::format("{:.{}f}", value, decimals);
  // "-0.00" reads oddly in a statement; it is the same number.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string TSqlDialect::DateToSQL(TDateTime date) const {
  CivilDateTime c = Civil(date);
  switch (kind_) {
    case kDbSqlServer:
      return fmt::format("'{}{:02}{:02}'", c.year, c.month, c.day);
    case kDbMySql:
      return fmt::format("'{}-{:02}-{:02}'", c.year, c.month, c.day);
    default:
      return PlainNumberText(EncodeDate(c.year, c.month, c.day));
  }
}

std::string TSqlDialect::DateTimeToSQL(TDateTime dateTime) const {
  CivilDateTime c = Civil(dateTime);
  switch (kind_) {
    case kDbSqlServer:
      return fmt::format("'{:02}{:02}{:02} {:02}:{:02}:{:02}'", c.year, c.month, c.day, c.hour,
                         c.minute, c.second);
    case kDbMySql:
      return fmt::format("'{:02}-{:02}-{:02} {:02}:{:02}:{:02}'", c.year, c.month, c.day, c.hour,
                         c.minute, c.second);
    default:
      return PlainNumberText(EncodeDateTime(c));
  }
}

std::string TSqlDialect::DateTimeToSeedSQL(TDateTime dateTime) const {
  std::string s = DateTimeToSQL(dateTime);
  for (char& ch : s)
    if (ch == '\'') ch = '"';
  return s;
}

std::string TSqlDialect::SQLNow() const {
  if (kind_ == kDbSqlServer || kind_ == kDbMySql) return "{ fn NOW() }";
  return DateTimeToSQL(Now());
}

std::string TSqlDialect::SQLCurrentDate() const {
  switch (kind_) {
    case kDbSqlServer:
      return "CAST( CONVERT( CHAR(8), GetDate(), 112) AS DATETIME) ";
    case kDbMySql:
      return "{ fn CURDATE() }";
    default:
      return DateToSQL(Date());
  }
}

std::string TSqlDialect::QuotedStr(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char ch : text) {
    switch (ch) {
      case '\'':
        out += "''";
        break;
      case '\\':
        out += kind_ == kDbMySql ? "\\\\" : "\\";
        break;
      case '\0':
        if (kind_ == kDbMySql) out += "\\0";
        break;
      default:
        out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string TSqlDialect::ValueToSQL(const TDbValue& value) const {
  switch (value.GetKind()) {
    case TDbValue::Kind::Null:
      return "NULL";
    case TDbValue::Kind::Integer:
      return std::to_string(value.AsInteger());
    case TDbValue::Kind::Double:
      if (!std::isfinite(value.AsFloat())) throw EDatabaseError("Invalid number for a SQL literal");
      return PlainNumberText(value.AsFloat());
    case TDbValue::Kind::Text:
      return QuotedStr(value.AsString());
    case TDbValue::Kind::DateTime:
      return DateTimeToSQL(value.AsDateTime());
    case TDbValue::Kind::Boolean:
      return BoolToSQL(value.AsBoolean());
  }
  return "NULL";
}

std::string TSqlDialect::QuoteSQLName(std::string_view name) const {
  char open = '"', close = '"';
  if (kind_ == kDbSqlServer) open = '[', close = ']';
  if (kind_ == kDbMySql) open = close = '`';
  std::string out(1, open);
  for (char ch : name) {
    if (ch == '\0') continue;
    if (ch == close) out += close;
    out += ch;
  }
  out += close;
  return out;
}

std::string TSqlDialect::RoundMoney(std::string_view moneyExpression) const {
  return fmt::format("ROUND({}, 4)", moneyExpression);
}

std::string TSqlDialect::TopPrefix(int rows) const {
  return kind_ == kDbSqlServer ? fmt::format("Top {} ", rows) : std::string();
}

std::string TSqlDialect::LimitSuffix(int rows) const {
  return kind_ == kDbSqlServer ? std::string() : fmt::format(" LIMIT {}", rows);
}

std::string TSqlDialect::AppendText(std::string_view column,
                                    std::string_view textExpression) const {
  switch (kind_) {
    case kDbSqlServer:
      return fmt::format("ISNULL({},'') + {}", column, textExpression);
    case kDbMySql:
      return fmt::format("CONCAT(COALESCE({},''), {})", column, textExpression);
    default:
      return fmt::format("COALESCE({},'') || {}", column, textExpression);
  }
}

std::string TSqlDialect::DateAddDays(std::string_view dateTimeExpression,
                                     std::string_view daysExpression) const {
  switch (kind_) {
    case kDbSqlServer:
      return fmt::format("(CAST({} AS datetime) + ({}))", dateTimeExpression, daysExpression);
    case kDbMySql:
      return fmt::format("DATE_ADD({}, INTERVAL ROUND(({}) * 86400) SECOND)", dateTimeExpression,
                         daysExpression);
    default:
      return fmt::format("({} + ({}))", dateTimeExpression, daysExpression);
  }
}

std::string TSqlDialect::DatePlusDays(std::string_view dateTimeExpression,
                                      std::string_view daysExpression) const {
  switch (kind_) {
    case kDbSqlServer:
      return fmt::format("DATEADD(day, ({1}), CAST(CONVERT(CHAR(8), {0}, 112) AS DATETIME))",
                         dateTimeExpression, daysExpression);
    case kDbMySql:
      return fmt::format("DATE_ADD(DATE({}), INTERVAL ({}) DAY)", dateTimeExpression,
                         daysExpression);
    default:
      // Day counts after 1899 are positive, so the cast drops the time of day.
      return fmt::format("(CAST({} AS INTEGER) + ({}))", dateTimeExpression, daysExpression);
  }
}

std::string TSqlDialect::SameDay(std::string_view dateTimeExpression, TDateTime day) const {
  double d = DatePart(day);
  return fmt::format("({0} >= {1} AND {0} < {2})", dateTimeExpression, DateToSQL(d),
                     DateToSQL(d + 1));
}

std::string TSqlDialect::MinutesAsTime(std::string_view minutesExpression) const {
  switch (kind_) {
    case kDbSqlServer:
      return fmt::format("DATEADD(mi,{}, '18991230 00:00:00')", minutesExpression);
    case kDbMySql:
      return fmt::format("DATE_ADD('1899-12-30', INTERVAL {} MINUTE)", minutesExpression);
    default:
      // 1440.0: integer minutes would otherwise divide as integers.
      return fmt::format("(({}) / 1440.0)", minutesExpression);
  }
}

std::string TSqlDialect::TextLength(std::string_view textExpression) const {
  switch (kind_) {
    case kDbSqlServer:
      return fmt::format("LEN({})", textExpression);
    case kDbMySql:
      return fmt::format("CHAR_LENGTH({})", textExpression);
    default:
      return fmt::format("length({})", textExpression);
  }
}

std::string TSqlDialect::StartsWith(std::string_view textExpression,
                                    std::string_view prefixExpression) const {
  // CHARINDEX finds an empty text nowhere; a leading mark makes every prefix, the empty
  // one too, found at 1, and names each expression once (a bound ? stays one).
  if (kind_ == kDbSqlServer)
    return fmt::format("CHARINDEX('|' + {}, '|' + {}) = 1", prefixExpression, textExpression);
  return fmt::format("INSTR({}, {}) = 1", textExpression, prefixExpression);
}

std::string TSqlDialect::UpdateFrom(std::string_view target, std::string_view source,
                                    std::string_view assignments, std::string_view where) const {
  switch (kind_) {
    case kDbSqlServer:
      return fmt::format("UPDATE {0} SET {2} FROM {0}, {1} WHERE {3}", target, source, assignments,
                         where);
    case kDbMySql:
      return fmt::format("UPDATE {0}, {1} SET {2} WHERE {3}", target, source, assignments, where);
    default:
      return fmt::format("UPDATE {0} SET {2} FROM {1} WHERE {3}", target, source, assignments,
                         where);
  }
}

std::string TSqlDialect::AdaptAccessSpelling(std::string_view statement) const {
  std::string out;
  out.reserve(statement.size() + 16);
  size_t i = 0;
  while (i < statement.size()) {
    char ch = statement[i];
    if (ch == '"') {
      std::string text;
      size_t j = i + 1;
      for (; j < statement.size(); ++j) {
        if (statement[j] == '"') {
          if (j + 1 < statement.size() && statement[j + 1] == '"') {
            text += '"';
            ++j;
            continue;
          }
          break;
        }
        text += statement[j];
      }
      out += QuotedStr(text);
      i = j + 1;
    } else if (ch == '\'') {
      // Already a literal of the target spelling: copied to its end.
      size_t j = i + 1;
      for (; j < statement.size(); ++j) {
        if (statement[j] == '\'') {
          if (j + 1 < statement.size() && statement[j + 1] == '\'') {
            ++j;
            continue;
          }
          break;
        }
      }
      out.append(statement.substr(i, j + 1 - i));
      i = j + 1;
    } else if (ch == '[' && StartsWithNoCase(statement, i, "[Password]")) {
      out.append(statement.substr(i + 1, 8));
      i += 10;
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

bool GetFieldBool(const TDbValue& field) {
  return field.AsBoolean();
}

void SetFieldBool(TDbRecord& record, std::string_view field, bool value) {
  record.Set(field, TDbValue(value ? 1 : 0));
}

}  // namespace qw
