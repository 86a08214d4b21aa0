#pragma once

#include <functional>
#include <memory>
#include <string>

#include "datastore/DbConnection.h"
#include "datastore/dmDBCommon.h"
#include "support/ForwardingConnection.h"

namespace qw::test {

// A connection that refuses the statements a test picks (as the database would refuse
// them), and its commits when asked to, and forwards everything else to the real one.
class FailingConnection : public ForwardingConnection {
 public:
  using Picker = std::function<bool(const std::string& sql)>;
  // fails may be empty: no statement is refused.
  FailingConnection(std::unique_ptr<TDbConnection> inner, Picker fails)
      : ForwardingConnection(std::move(inner)), fails_(std::move(fails)) {}
  int executed = 0;  // the statements tried, the refused ones included
  int refused = 0;
  bool refuseCommits = false;
  // What a refused statement raises.
  EDatabaseError failure{"injected failure"};

  // TDbConnection
  int64_t Execute(const std::string& sql) override {
    Judge(sql);
    return Inner().Execute(sql);
  }
  int64_t Execute(const std::string& sql, const TDbParams& params) override {
    Judge(sql);
    return Inner().Execute(sql, params);
  }
  // A refused commit: the backend rolls back and says so.
  void CommitWork() override {
    if (!refuseCommits) return Inner().CommitWork();
    Inner().RollbackWork();
    throw EDatabaseError("injected commit failure");
  }

 private:
  void Judge(const std::string& sql) {
    ++executed;
    if (fails_ && fails_(sql)) {
      ++refused;
      throw failure;
    }
  }

  Picker fails_;
};

// Puts a FailingConnection in place of the module's connection for the life of the
// object, and the real one back afterwards.
class ScopedFailures {
 public:
  ScopedFailures(TdmDBCommon& db, FailingConnection::Picker fails) : db_(db) {
    auto wrapper = std::make_unique<FailingConnection>(db.ReleaseConnection(), std::move(fails));
    connection_ = wrapper.get();
    db.AdoptConnection(std::move(wrapper));
  }
  ~ScopedFailures() { db_.AdoptConnection(connection_->Release()); }
  ScopedFailures(const ScopedFailures&) = delete;
  ScopedFailures& operator=(const ScopedFailures&) = delete;
  int Refused() const { return connection_->refused; }
  int Executed() const { return connection_->executed; }
  void RefuseCommits() { connection_->refuseCommits = true; }

 private:
  TdmDBCommon& db_;
  FailingConnection* connection_;
};

// Picks the statement number n (1-based) of those tried from now on.
inline FailingConnection::Picker NthStatement(int n) {
  return [count = 0, n](const std::string&) mutable { return ++count == n; };
}

// True for an insert into the table (the module's InsertRecord spelling).
inline bool InsertsInto(const std::string& sql, const std::string& table) {
  return sql.rfind("INSERT INTO ", 0) == 0 && sql.find(table) != std::string::npos;
}

}  // namespace qw::test
