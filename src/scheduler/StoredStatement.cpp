#include "scheduler/StoredStatement.h"

#include <algorithm>
#include <vector>

#include "datastore/SqlSecrets.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr size_t kShortestScrubbed = 3;

bool IsWordChar(char c) {
  return ascii::IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// What the text is made of, read the way the backend of the kind reads it. Where the
// reading could differ from the backend's, it takes more for code than less: a refusal
// too many is better than a second statement let through.
struct TScan {
  std::vector<std::string> words;      // bare words outside literals and comments, upper case
  std::vector<std::string> literals;   // as written between their quotes
  std::vector<std::string> unescaped;  // MySQL: the literals without their escapes
  bool anything = false;               // code or a literal
  bool secondStatement = false;        // something after a ";"
};

TScan Scan(std::string_view sql, TDBKind kind) {
  const bool mysql = kind == kDbMySql;
  TScan scan;
  bool afterSemicolon = false;
  auto content = [&] {
    if (afterSemicolon) scan.secondStatement = true;
    scan.anything = true;
  };
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (ascii::IsSpace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
               (!mysql || i + 2 >= n || ascii::IsSpace(sql[i + 2]) ||
                static_cast<unsigned char>(sql[i + 2]) < 0x20)) {
      while (i < n && sql[i] != '\n') ++i;
    } else if (mysql && c == '#') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // MySQL runs what a "/*!" or "/*M!" comment holds: read on as code.
      if (mysql && (sql.substr(i + 2, 1) == "!" || sql.substr(i + 2, 2) == "M!")) {
        i += sql[i + 2] == '!' ? 3 : 4;
        continue;
      }
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '\'' || c == '"' || c == '`' || (!mysql && c == '[')) {
      content();
      const char close = c == '[' ? ']' : c;
      // Backslash escapes in MySQL's strings, not in its names.
      const bool escapes = mysql && c != '`';
      std::string written, meant;
      size_t j = i + 1;
      for (; j < n; ++j) {
        if (escapes && sql[j] == '\\' && j + 1 < n) {
          written += sql.substr(j, 2);
          meant += sql[j + 1];
          ++j;
        } else if (sql[j] == close) {
          if (close != ']' && j + 1 < n && sql[j + 1] == close) {
            written += sql.substr(j, 2);
            meant += close;
            ++j;
          } else {
            break;
          }
        } else {
          written += sql[j];
          meant += sql[j];
        }
      }
      scan.literals.push_back(written);
      if (mysql) scan.unescaped.push_back(meant);
      i = j < n ? j + 1 : n;
    } else if (c == ';') {
      afterSemicolon = true;
      ++i;
    } else if (IsWordChar(c)) {
      content();
      size_t j = i;
      while (j < n && IsWordChar(sql[j])) ++j;
      scan.words.push_back(ascii::UpperCase(sql.substr(i, j - i)));
      i = j;
    } else {
      content();
      ++i;
    }
  }
  return scan;
}

bool HasWord(const TScan& scan, std::string_view word) {
  return std::find(scan.words.begin(), scan.words.end(), word) != scan.words.end();
}

// Drops what follows "near " up to the end of its quoted excerpt.
std::string WithoutNearExcerpt(std::string text) {
  for (size_t at = text.find("near "); at != std::string::npos; at = text.find("near ", at + 1)) {
    const size_t open = at + 5;
    if (open >= text.size() || (text[open] != '\'' && text[open] != '"')) continue;
    const char quote = text[open];
    // MySQL: "near '...' at line N"; the excerpt may hold the quote itself.
    size_t close = quote == '\'' ? text.find("' at line", open + 1) : std::string::npos;
    if (close == std::string::npos) close = text.find(quote, open + 1);
    const size_t end = close == std::string::npos ? text.size() : close + 1;
    text.replace(open, end - open, "(...)");
  }
  return text;
}

// The contents of the text's quoted literals, as written and, on MySQL, without their
// escapes.
std::vector<std::string> Literals(std::string_view sql, TDBKind kind) {
  TScan scan = Scan(sql, kind);
  std::vector<std::string> all = std::move(scan.literals);
  all.insert(all.end(), scan.unescaped.begin(), scan.unescaped.end());
  return all;
}

}  // namespace

std::string StoredStatementRefusal(std::string_view sql, TDBKind kind) {
  const TScan scan = Scan(sql, kind);
  if (!scan.anything) return "the statement is empty";
  if (scan.secondStatement) return "more than one statement";
  if (kind == kDbEmbedded) {
    if (HasWord(scan, "ATTACH") || HasWord(scan, "DETACH"))
      return "ATTACH and DETACH are not allowed";
    if (HasWord(scan, "VACUUM") && HasWord(scan, "INTO")) return "VACUUM INTO is not allowed";
  }
  return {};
}

std::string StoredStatementText(std::string_view sql, TDBKind kind) {
  std::string text;
  text.reserve(sql.size());
  for (char c : sql) {
    text += c;
    if (kind == kDbMySql && c == '\\') text += c;
  }
  return text;
}

std::string StoredStatementError(std::string_view message, std::string_view sql, TDBKind kind) {
  std::vector<std::string> literals = Literals(sql, kind);
  // A literal of one or two characters cannot be told from the message's own text.
  std::erase_if(literals, [](const std::string& l) { return l.size() < kShortestScrubbed; });
  return WithoutNearExcerpt(ScrubSecrets(std::string(message), literals));
}

void RunStoredStatement(TdmDBCommon& db, const std::string& sql) {
  const TDBKind kind = static_cast<TDBKind>(db.Settings().DBType);
  const std::string text = StoredStatementText(sql, kind);
  if (std::string refusal = StoredStatementRefusal(text, kind); !refusal.empty())
    throw EStatementRefused(refusal);
  TDbConnection& connection = db.Connection();
  TDbTransaction transaction(connection);
  connection.Execute(text);
  transaction.Commit();
}

}  // namespace qw
