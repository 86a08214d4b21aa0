#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/dmDBCommon.h"
#include "support/ForwardingConnection.h"

namespace qw::test {

// Forwards to a real connection and keeps every statement and query that reaches it, with
// its bound values, so that a test can check that a customer's value travelled bound and
// never inside the text of a statement: run the path with a marker value, then expect
// TextsContaining(marker) to be empty and BoundValuesContaining(marker) not to be.
class RecordingConnection : public ForwardingConnection {
 public:
  struct Statement {
    std::string sql;
    TDbParams params;
    bool bound = false;
  };

  explicit RecordingConnection(std::unique_ptr<TDbConnection> inner)
      : ForwardingConnection(std::move(inner)) {}

  const std::vector<Statement>& Statements() const { return statements_; }
  void Clear() { statements_.clear(); }

  // The texts (bound or not) in which needle appears.
  std::vector<std::string> TextsContaining(std::string_view needle) const {
    std::vector<std::string> found;
    for (const Statement& s : statements_)
      if (s.sql.find(needle) != std::string::npos) found.push_back(s.sql);
    return found;
  }
  // The texts of bound statements one of whose text values holds needle.
  std::vector<std::string> BoundValuesContaining(std::string_view needle) const {
    std::vector<std::string> found;
    for (const Statement& s : statements_)
      for (const TDbParam& p : s.params)
        if (p.GetKind() == TDbParam::Kind::Text && p.AsText().find(needle) != std::string::npos) {
          found.push_back(s.sql);
          break;
        }
    return found;
  }
  // The statements that ran with their values in the text.
  std::vector<std::string> UnboundTexts() const {
    std::vector<std::string> found;
    for (const Statement& s : statements_)
      if (!s.bound) found.push_back(s.sql);
    return found;
  }

  // TDbConnection
  int64_t Execute(const std::string& sql) override {
    statements_.push_back({sql, {}, false});
    return Inner().Execute(sql);
  }
  TDbResult Query(const std::string& sql) override {
    statements_.push_back({sql, {}, false});
    return Inner().Query(sql);
  }
  int64_t Execute(const std::string& sql, const TDbParams& params) override {
    statements_.push_back({sql, params, true});
    return Inner().Execute(sql, params);
  }
  TDbResult Query(const std::string& sql, const TDbParams& params) override {
    statements_.push_back({sql, params, true});
    return Inner().Query(sql, params);
  }

 private:
  std::vector<Statement> statements_;
};

// Puts a RecordingConnection in place of the module's connection for the life of the
// object, and the real one back afterwards (the module must not reconnect meanwhile).
class ScopedRecording {
 public:
  explicit ScopedRecording(TdmDBCommon& db) : db_(db) {
    auto wrapper = std::make_unique<RecordingConnection>(db.ReleaseConnection());
    recorder_ = wrapper.get();
    db.AdoptConnection(std::move(wrapper));
  }
  ~ScopedRecording() { db_.AdoptConnection(recorder_->Release()); }
  ScopedRecording(const ScopedRecording&) = delete;
  ScopedRecording& operator=(const ScopedRecording&) = delete;

  RecordingConnection& operator*() const { return *recorder_; }
  RecordingConnection* operator->() const { return recorder_; }

 private:
  TdmDBCommon& db_;
  RecordingConnection* recorder_;
};

}  // namespace qw::test
