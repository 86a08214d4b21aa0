#include "datastore/SqlSecrets.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace qw {

namespace {

enum class Tok { Word, Quoted, Literal, Punct, Space };

struct Token {
  Tok kind;
  size_t begin, end;  // in the statement
  std::string value;  // Word/Quoted: the name; Literal: the value as meant
  std::string raw;    // Literal: the text between its quotes
};

bool IsWordChar(char c) {
  return ascii::IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

std::vector<Token> Tokenize(std::string_view s, bool mysqlEscapes) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    size_t start = i;
    if (ascii::IsSpace(c)) {
      while (i < s.size() && ascii::IsSpace(s[i])) ++i;
      out.push_back({Tok::Space, start, i, {}, {}});
    } else if (c == '\'' || c == '"') {
      // '...' is a literal; "..." is a literal in the Access spelling and a name on the
      // embedded kind: it counts as either, by its place.
      std::string value;
      ++i;
      while (i < s.size()) {
        if (mysqlEscapes && c == '\'' && s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
          continue;
        }
        if (s[i] == c) {
          if (i + 1 < s.size() && s[i + 1] == c) {
            value += c;
            i += 2;
            continue;
          }
          break;
        }
        value += s[i++];
      }
      size_t close = std::min(i, s.size());
      i = std::min(i + 1, s.size());
      Token t{c == '\'' ? Tok::Literal : Tok::Quoted, start, i, value,
              std::string(s.substr(start + 1, close - start - 1))};
      out.push_back(std::move(t));
    } else if (c == '[' || c == '`') {
      char close = c == '[' ? ']' : '`';
      size_t e = s.find(close, i + 1);
      if (e == std::string_view::npos) e = s.size();
      out.push_back({Tok::Word,
                     start,
                     std::min(e + 1, s.size()),
                     std::string(s.substr(i + 1, e - i - 1)),
                     {}});
      i = std::min(e + 1, s.size());
    } else if (IsWordChar(c)) {
      while (i < s.size() && IsWordChar(s[i])) ++i;
      out.push_back({Tok::Word, start, i, std::string(s.substr(start, i - start)), {}});
    } else {
      ++i;
      // "<>", "!=" as one operator.
      if ((c == '<' || c == '!') && i < s.size() && (s[i] == '>' || s[i] == '=')) ++i;
      out.push_back({Tok::Punct, start, i, std::string(s.substr(start, i - start)), {}});
    }
  }
  return out;
}

bool NamesSecret(const Token& t) {
  if (t.kind != Tok::Word && t.kind != Tok::Quoted) return false;
  return ascii::FindIgnoreCase(t.value, "password") != std::string::npos;
}

bool IsValueToken(const Token& t) {
  return t.kind == Tok::Literal || t.kind == Tok::Quoted;
}

bool IsKeyword(const Token& t, const char* word) {
  if (t.kind != Tok::Word) return false;
  return ascii::EqualsIgnoreCase(t.value, word);
}

}  // namespace

std::string MaskSqlSecrets(std::string_view sql, bool mysqlEscapes,
                           std::vector<std::string>* secrets) {
  std::vector<Token> all = Tokenize(sql, mysqlEscapes);
  // Significant tokens (no blanks), by index into all.
  std::vector<size_t> sig;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].kind != Tok::Space) sig.push_back(i);
  std::vector<bool> mask(all.size(), false);

  // name (=|<>|!=|LIKE) value
  for (size_t k = 0; k + 2 < sig.size(); ++k) {
    const Token& name = all[sig[k]];
    const Token& op = all[sig[k + 1]];
    const Token& value = all[sig[k + 2]];
    bool comparison =
        (op.kind == Tok::Punct && (op.value == "=" || op.value == "<>" || op.value == "!=")) ||
        IsKeyword(op, "LIKE");
    if (NamesSecret(name) && comparison && IsValueToken(value)) mask[sig[k + 2]] = true;
  }

  // INSERT INTO t (cols) VALUES (...), (...) or INSERT INTO t (cols) SELECT ... [UNION
  // SELECT ...]: the values at the places of secret columns.
  for (size_t k = 0; k < sig.size(); ++k) {
    if (!IsKeyword(all[sig[k]], "INSERT")) continue;
    size_t p = k + 1;
    if (p < sig.size() && IsKeyword(all[sig[p]], "INTO")) ++p;
    ++p;  // the table
    if (p >= sig.size() || all[sig[p]].value != "(") continue;
    std::vector<bool> secretColumn;
    for (++p; p < sig.size() && all[sig[p]].value != ")"; ++p)
      if (all[sig[p]].value != ",") secretColumn.push_back(NamesSecret(all[sig[p]]));
    bool valuesMode = false, inList = false;
    int depth = 0, listDepth = 0;
    size_t column = 0;
    for (++p; p < sig.size(); ++p) {
      const Token& t = all[sig[p]];
      if (IsKeyword(t, "VALUES")) {
        valuesMode = true;
      } else if (IsKeyword(t, "SELECT")) {
        inList = true;
        column = 0;
        listDepth = depth;
      } else if (inList && depth == listDepth &&
                 (IsKeyword(t, "FROM") || IsKeyword(t, "WHERE") || IsKeyword(t, "UNION") ||
                  IsKeyword(t, "GROUP") || IsKeyword(t, "ORDER") || IsKeyword(t, "LIMIT"))) {
        inList = false;
      } else if (t.value == "(") {
        ++depth;
        if (valuesMode && !inList && depth == 1) {
          inList = true;
          column = 0;
          listDepth = 1;
        }
      } else if (t.value == ")") {
        --depth;
        if (inList && depth < listDepth) inList = false;
      } else if (inList && depth == listDepth && t.kind == Tok::Punct && t.value == ",") {
        ++column;
      } else if (inList && column < secretColumn.size() && secretColumn[column] &&
                 IsValueToken(t)) {
        mask[sig[p]] = true;
      }
    }
  }

  std::string out;
  out.reserve(sql.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Token& t = all[i];
    if (!mask[i]) {
      out.append(sql.substr(t.begin, t.end - t.begin));
      continue;
    }
    char q = sql[t.begin];
    out += q;
    out += "***";
    out += q;
    if (secrets) {
      if (!t.raw.empty()) secrets->push_back(t.raw);
      if (!t.value.empty() && t.value != t.raw) secrets->push_back(t.value);
    }
  }
  return out;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so that a secret holding another is not left half masked.
  std::vector<std::string> sorted = secrets;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : sorted) {
    if (secret.empty()) continue;
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  return text;
}

}  // namespace qw
