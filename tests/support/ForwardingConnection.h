#pragma once

#include <memory>
#include <string>

#include "datastore/DbConnection.h"

namespace qw::test {

// A connection that hands every call to a real one: the base of the test connections
// that count, refuse or watch statements and override only those calls. A subclass that
// watches statements overrides the bound forms too (Execute and Query with values), or it
// sees only the statements that carry their values in their text.
class ForwardingConnection : public TDbConnection {
 public:
  explicit ForwardingConnection(std::unique_ptr<TDbConnection> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<TDbConnection> Release() { return std::move(inner_); }

  // TDbConnection
  TDBKind Kind() const override { return inner_->Kind(); }
  bool Connected() const override { return inner_->Connected(); }
  void Close() override { inner_->Close(); }
  int64_t Execute(const std::string& sql) override { return inner_->Execute(sql); }
  TDbResult Query(const std::string& sql) override { return inner_->Query(sql); }
  int64_t Execute(const std::string& sql, const TDbParams& params) override {
    return inner_->Execute(sql, params);
  }
  TDbResult Query(const std::string& sql, const TDbParams& params) override {
    return inner_->Query(sql, params);
  }
  void ForgetStatements() override { inner_->ForgetStatements(); }
  TStatementCacheInfo StatementCache() const override { return inner_->StatementCache(); }
  void SetStatementCacheCapacity(size_t n) override { inner_->SetStatementCacheCapacity(n); }
  int64_t LastInsertId() override { return inner_->LastInsertId(); }
  void BeginWork() override { inner_->BeginWork(); }
  void CommitWork() override { inner_->CommitWork(); }
  void RollbackWork() override { inner_->RollbackWork(); }
  void SetSavepoint(const std::string& n) override { inner_->SetSavepoint(n); }
  void RollbackToSavepoint(const std::string& n) override { inner_->RollbackToSavepoint(n); }
  void ReleaseSavepoint(const std::string& n) override { inner_->ReleaseSavepoint(n); }

 protected:
  TDbConnection& Inner() { return *inner_; }

 private:
  std::unique_ptr<TDbConnection> inner_;
};

}  // namespace qw::test
