#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datastore/DbConnection.h"
#include "platform/Process.h"
#include "support/TempDir.h"
#include "support/ZipFiles.h"

namespace qw::test {

// The MySQL tools replaced, for the life of the object, by scripts of a test's own in a
// folder put first in PATH (so the installation's location is that folder): each script
// body runs with $REAL set to the real tool and $DIR to the folder.
class FakeMySqlTools {
 public:
  FakeMySqlTools() {
    const char* path = ::getenv("PATH");
    saved_ = path ? path : "";
    std::filesystem::create_directories(Bin());
    ::setenv("PATH", (Bin() + ":" + saved_).c_str(), 1);
    for (const char* tool : {"mysqldump", "mysqlcheck", "mysql"})
      Set(tool, "exec \"$REAL\" \"$@\"");
  }
  ~FakeMySqlTools() { ::setenv("PATH", saved_.c_str(), 1); }
  FakeMySqlTools(const FakeMySqlTools&) = delete;
  FakeMySqlTools& operator=(const FakeMySqlTools&) = delete;

  void Set(const std::string& tool, const std::string& body) {
    std::string real = "/usr/bin/" + tool;
    std::string script =
        "#!/bin/sh\nREAL='" + real + "'\nDIR='" + dir_.Path() + "'\n" + body + "\n";
    std::string file = Bin() + "/" + tool;
    WriteFile(file, script);
    ::chmod(file.c_str(), 0700);
  }
  // A script body that writes its arguments, one a line, to DIR/<tool>.args first.
  static std::string Recording(const std::string& tool, const std::string& then) {
    return "printf '%s\\n' \"$@\" > \"$DIR/" + tool + ".args\"\n" + then;
  }
  std::string File(const std::string& name) const { return dir_ / name; }
  std::string Bin() const { return dir_ / "bin"; }

 private:
  TempDir dir_;
  std::string saved_;
};

// A connection to a SQL Server that is not there: it keeps the statements it is given,
// refuses those a test picks, and answers queries with the rows a test sets.
class FakeSqlServerConnection : public TDbConnection {
 public:
  std::vector<std::string> executed;
  std::vector<std::string>* journal = nullptr;  // the same statements, kept by the test
  std::function<bool(const std::string&)> fails;
  std::function<void(const std::string&)> onExecute;
  TDbResult answer;

  TDBKind Kind() const override { return kDbSqlServer; }
  bool Connected() const override { return true; }
  void Close() override {}
  int64_t Execute(const std::string& sql) override {
    executed.push_back(sql);
    if (journal) journal->push_back(sql);
    if (fails && fails(sql)) throw EDatabaseError("injected failure");
    if (onExecute) onExecute(sql);
    return 0;
  }
  TDbResult Query(const std::string& sql) override {
    executed.push_back(sql);
    if (journal) journal->push_back(sql);
    return answer;
  }
  // The values do not matter to these tests: the statement text is what they check.
  int64_t Execute(const std::string& sql, const TDbParams&) override { return Execute(sql); }
  TDbResult Query(const std::string& sql, const TDbParams&) override { return Query(sql); }
  void ForgetStatements() override {}
  TStatementCacheInfo StatementCache() const override { return {}; }
  void SetStatementCacheCapacity(size_t) override {}
  int64_t LastInsertId() override { return 0; }
  void BeginWork() override {}
  void CommitWork() override {}
  void RollbackWork() override {}
  void SetSavepoint(const std::string&) override {}
  void RollbackToSavepoint(const std::string&) override {}
  void ReleaseSavepoint(const std::string&) override {}
};

// Every row of a table as text, one line per row, in a stable order.
inline std::vector<std::string> TableRows(TDbConnection& c, const std::string& table) {
  TDbResult r = c.Query("SELECT * FROM " + table);
  std::vector<std::string> rows;
  for (const auto& row : r.rows) {
    std::string line;
    for (const TDbValue& v : row) line += (v.IsNull() ? std::string("<null>") : v.AsString()) + "|";
    rows.push_back(line);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace qw::test
