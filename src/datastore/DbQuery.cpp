#include "datastore/DbQuery.h"

#include "CommonQuaywise/ServerLock.h"
#include "datastore/dmDBCommon.h"

namespace qw {

void TDbQuery::Open() {
  Close();
  ServerLockGuard lock(ServerLock());
  TDbConnection& c = module_.Connection();
  result_ = bound_ ? c.Query(SQL, Params) : c.Query(SQL);
  pos_ = 0;
  active_ = true;
}

void TDbQuery::Close() {
  result_ = TDbResult();
  pos_ = 0;
  active_ = false;
}

const TDbValue* TDbQuery::FindField(std::string_view name) const {
  if (Eof()) return nullptr;
  int i = result_.ColumnIndex(name);
  return i < 0 ? nullptr : &result_.rows[pos_][static_cast<size_t>(i)];
}

const TDbValue& TDbQuery::FieldByName(std::string_view name) const {
  if (const TDbValue* v = FindField(name)) return *v;
  if (Eof()) throw EDatabaseError("No current record for field '" + std::string(name) + "'");
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

}  // namespace qw
