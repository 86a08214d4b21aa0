#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datastore/DbParam.h"
#include "datastore/DbValue.h"

namespace qw {

class TdmDBCommon;

// A query of the database module (TdmDBCommon::NewQuery): the SQL text is set, Open runs
// it (taking ServerLock) on the module's connection of that moment and keeps every row, and
// the caller moves through them. Open raises EDatabaseError when the statement fails.
//
// A query made with values (even none) is bound: its text holds one `?` per value of
// Params, and the connection keeps its prepared statement, so the same query opened again
// (with other Params) is not prepared again. A query made from text alone runs it as it
// stands.
class TDbQuery {
 public:
  TDbQuery(TdmDBCommon& module, std::string sql) : SQL(std::move(sql)), module_(module) {}
  TDbQuery(TdmDBCommon& module, std::string sql, TDbParams params)
      : SQL(std::move(sql)), Params(std::move(params)), module_(module), bound_(true) {}

  std::string SQL;
  TDbParams Params;  // bound queries only
  bool Bound() const { return bound_; }

  void Open();
  void Close();
  bool Active() const { return active_; }
  bool Eof() const { return !active_ || pos_ >= result_.rows.size(); }
  bool IsEmpty() const { return result_.rows.empty(); }
  void First() { pos_ = 0; }
  void Next() {
    if (pos_ < result_.rows.size()) ++pos_;
  }
  size_t RecordCount() const { return result_.rows.size(); }
  const std::vector<std::string>& FieldNames() const { return result_.columns; }

  // The value of a column of the current row (letter case ignored). FieldByName raises
  // EDatabaseError for an unknown column or when there is no current row; FindField
  // gives nullptr then.
  const TDbValue& FieldByName(std::string_view name) const;
  const TDbValue* FindField(std::string_view name) const;

 private:
  TdmDBCommon& module_;
  bool bound_ = false;
  TDbResult result_;
  size_t pos_ = 0;
  bool active_ = false;
};

}  // namespace qw
