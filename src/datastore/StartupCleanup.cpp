#include "datastore/StartupCleanup.h"

#include <vector>

#include "datastore/dmDBCommon.h"

namespace qw {

namespace {

constexpr int64_t kFlagSessionOpen = 2;
constexpr int64_t kFlagLockedUntilPaid = 8;

}  // namespace

void StartupCleanup() {
  TdmDBCommon& db = *dmDBCommon;
  db.ExecSQL("Update Sessions Set OpenedSession=" + db.Dialect().BoolToSQL(false));
  db.ExecSQL("Update Users Set Logged=" + db.Dialect().BoolToSQL(false));
  db.ExecSQL("Delete From Users Where UserType=3");
  db.ExecSQL(
      "Delete From Workstations Where IDWorkstationType=1 AND (ConncectionType=1 OR "
      "ConncectionType=3)");
  struct Held {
    int64_t id, flags;
  };
  std::vector<Held> held;
  {
    auto q = db.NewQuery("Select IDWorkstation, InfoFlags From Workstations Where IDUser>0");
    q->Open();
    for (; !q->Eof(); q->Next())
      held.push_back(
          {q->FieldByName("IDWorkstation").AsInteger(), q->FieldByName("InfoFlags").AsInteger()});
  }
  for (const Held& w : held)
    db.ExecSQL("Update Workstations Set IDUser=0, InfoFlags=" +
               std::to_string(w.flags & ~(kFlagSessionOpen | kFlagLockedUntilPaid)) +
               " Where IDWorkstation=" + std::to_string(w.id));
}

}  // namespace qw
