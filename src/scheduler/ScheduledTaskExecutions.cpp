#include "scheduler/ScheduledTaskExecutions.h"

#include <string>
#include <vector>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/WakeOnLan.h"
#include "datastore/Backups.h"
#include "datastore/UsersBulkUpdate.h"
#include "datastore/dmDBCommon.h"
#include "scheduler/ScheduleTasksEngine.h"
#include "scheduler/StoredStatement.h"
#include "sessions/ConfigurationApply.h"
#include "sessions/ConnectionManager.h"
#include "sessions/ConsoleWorkstationCommands.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

// The bits of InfoFlags that the repair of a row without a session clears (session open,
// locked until paid).
constexpr int32_t kFlagsKeptWithoutSession = 0xFFF5;

std::string TaskName(const TScheduledTask& task) {
  return "Scheduled task " + std::to_string(task.IDScheduledTask) + " \"" + task.Description +
         "\" (type " + std::to_string(task.TaskType) + ")";
}

void LogTaskFailure(const TScheduledTask& task, const std::string& what) {
  LogQuietly(TaskName(task) + " failed : " + what);
}

// A guarded run: a failure is logged at level 0 and recorded as "KO".
template <class Fn>
void Guarded(TScheduledTask& task, Fn&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    task.LastResult = kTaskResultFailed;
    LogTaskFailure(task, ExceptionClassName(e) + ":" + e.what());
  }
}

// No charging pass and no login while the database is being copied; cleared afterwards,
// whatever happened.
class TChargingSuspended {
 public:
  TChargingSuspended() { Set(true); }
  ~TChargingSuspended() { Set(false); }
  TChargingSuspended(const TChargingSuspended&) = delete;
  TChargingSuspended& operator=(const TChargingSuspended&) = delete;

 private:
  static void Set(bool value) {
    if (TConnectionManager* manager = ConnectionManager.TryGet()) manager->Suspended = value;
  }
};

void RunDatabaseBackup(TScheduledBackup& task, bool complete, bool images) {
  TChargingSuspended suspended;
  Guarded(task, [&] {
    TScheduleTasksEngine::EnsureBackupFolders();
    const std::string folder = GetDBBackupFolder(complete);
    if (!CreaBackupFileZip(*dmDBCommon, GetBackupFileName(folder), complete, images)) {
      // The older archives are all the shop has now: they stay.
      task.LastResult = kTaskResultFailed;
      LogTaskFailure(task, "no archive was written");
      return;
    }
    (complete ? ServerConfig->DB.LastCompleteBakup : ServerConfig->DB.LastPartialBakup) = Now();
    ServerConfig->Save();
    task.DeleteOldBackups(folder);
    task.LastResult = kTaskResultOk;
  });
}

std::string OwnMessage(int32_t number, int32_t idWorkstation) {
  return "TipoMessaggio=" + std::to_string(number) +
         "\r\nIDWorkstation=" + std::to_string(idWorkstation);
}

bool HasOpenSession(int32_t idUser) {
  TConnectionManager* manager = ConnectionManager.TryGet();
  return manager && idUser > 0 && manager->IndexOfUser(idUser) >= 0;
}

// 1 switches on what is off, 2 off what is on; anything else leaves it.
bool Switch(int32_t order, bool& setting) {
  const bool wanted = order == 1;
  if ((order != 1 && order != 2) || setting == wanted) return false;
  setting = wanted;
  return true;
}

void RemoveOldRows(const TScheduledDBCleaning& task, TdmDBCommon& db) {
  const TDbParam limit = TDbParam::DateTime(Date() - task.SessionAgeDays);
  // An open session's row is the session itself: never removed or emptied.
  const std::string closed = " And (OpenedSession Is Null Or OpenedSession=?)";
  if (task.ClearEntireSession)
    db.ExecSQL("Delete From Sessions Where StartDate<?" + closed, {limit, false});
  else if (task.ClearURLData)
    db.ExecSQL("Update Sessions Set Log=? Where StartDate<?" + closed, {"", limit, false});
  if (task.ClearCalls || task.ClearEntireSession)
    db.ExecSQL("Delete From Calls Where StartDate<?", {limit});
  if (task.ClearApplications || task.ClearEntireSession)
    db.ExecSQL("Delete From ApplicationsRun Where Data<?", {limit});
}

void RemoveExhaustedUsers(const TScheduledDBCleaning& task, TdmDBCommon& db) {
  const TServerConfig& config = *ServerConfig;
  TDbParams params = {config.InExhaustionThresholdCredit,
                      config.InExhaustionThresholTraffic,
                      TDbParam::DateTime(config.InExhaustionThresholTime),
                      false,
                      TDbParam::DateTime(Date() - task.LastUsersSessionDays),
                      true};
  std::string sql =
      "Delete From Users Where ((NavigationMode=1 And Balance<?) Or (NavigationMode=2 And "
      "AvailableKB<?) Or (NavigationMode=4 And AvailableTime<?)) And (Logged Is Null Or "
      "Logged=?) And Exists (Select 1 From Sessions S Where S.IDUser=Users.IDUser) And Not "
      "Exists (Select 1 From Sessions S Where S.IDUser=Users.IDUser And (S.StartDate>=? Or "
      "S.OpenedSession=?))";
  // Whoever the connection manager holds a session for stays, whatever the rows say.
  if (TConnectionManager* manager = ConnectionManager.TryGet()) {
    for (int i = 0; i < manager->Count(); ++i) {
      if (manager->Session(i).IDUser <= 0) continue;
      sql += " And IDUser<>?";
      params.push_back(manager->Session(i).IDUser);
    }
  }
  db.ExecSQL(sql, params);
}

void RepairWorkstationRows(TdmDBCommon& db) {
  struct TRow {
    int32_t id, flags, kind;
  };
  std::vector<TRow> repairs;
  {
    auto rows = db.NewQuery(
        "Select IDWorkstation, IDUser, ConncectionType, InfoFlags From "
        "Workstations");
    rows->Open();
    for (; !rows->Eof(); rows->Next()) {
      auto field = [&](const char* name) {
        const TDbValue& v = rows->FieldByName(name);
        return v.IsNull() ? 0 : static_cast<int32_t>(v.AsInteger());
      };
      if ((field("InfoFlags") & kFlagSessionOpen) && !HasOpenSession(field("IDUser")))
        repairs.push_back({field("IDWorkstation"), field("InfoFlags"), field("ConncectionType")});
    }
  }
  for (const TRow& row : repairs) {
    if (row.kind == kConnectionHotspotLan || row.kind == kConnectionRemoteLocation)
      db.ExecSQL("Delete From Workstations Where IDWorkstation=?", {row.id});
    else
      db.ExecSQL("Update Workstations Set InfoFlags=? Where IDWorkstation=?",
                 {row.flags & kFlagsKeptWithoutSession, row.id});
  }
}

void ClearLoggedWithoutSession(TdmDBCommon& db) {
  std::vector<int32_t> users;
  {
    auto rows = db.NewQuery("Select IDUser From Users Where Logged=?", {true});
    rows->Open();
    for (; !rows->Eof(); rows->Next()) {
      const int32_t id = static_cast<int32_t>(rows->FieldByName("IDUser").AsInteger());
      if (!HasOpenSession(id)) users.push_back(id);
    }
  }
  for (int32_t id : users) db.ExecSQL("Update Users Set Logged=? Where IDUser=?", {false, id});
}

}  // namespace

void TScheduledCompleteBackupROS::Execute() {
  RunDatabaseBackup(*this, true, IncludeImageFiles);
}

void TScheduledPartialBackupROS::Execute() {
  if (dmDBCommon->Settings().DBType == kDbSqlServer) {
    LastResult = kTaskResultFailed;
    return;
  }
  RunDatabaseBackup(*this, false, false);
}

void TScheduledImagesBackupROS::Execute() {
  Guarded(*this, [&] {
    TScheduleTasksEngine::EnsureBackupFolders();
    const std::string folder = GetImagesBackupFolder();
    bool noImages = false;
    if (!CreaBackupImmagini(GetImagesBackupFileName(folder), &noImages)) {
      LastResult = noImages ? kTaskResultOk : kTaskResultFailed;
      if (!noImages) LogTaskFailure(*this, "no archive was written");
      return;
    }
    DeleteOldBackups(folder);
    LastResult = kTaskResultOk;
  });
}

void TScheduledDBCompressionROS::Execute() {
  dmDBCommon->ExecSQL("Delete From ScheduledTasks Where TaskType=?",
                      {static_cast<int32_t>(kTaskDBCompression)});
}

void TScheduledONOFFunctionROS::Execute() {
  TServerConfig& config = *ServerConfig;
  bool changed = false;
  for (auto [order, setting] : {std::pair<int32_t, bool*>{HotSpotLan2, &config.HotspotEnabled},
                                {HotspotRadius, &config.RadiusServerEnabled},
                                {VoIP, &config.UsaVoip},
                                {WorkstationLoginPassword, &config.UseLoginPassword},
                                {WorkstationBigliettiPrepagati, &config.UsePrepaidTickets}})
    changed |= Switch(order, *setting);
  bool portalChanged = Switch(WIFILoginPassword, config.CaptivePortal.AllowLoginPassword);
  portalChanged |= Switch(WIFIBigliettiPrepagati, config.CaptivePortal.AllowTickets);
  if (changed || portalChanged) {
    config.Save();
    if (portalChanged) config.CaptivePortal.Save();
    // What the files now say is what every part takes into use.
    config.Load();
    ApplyServerConfiguration();
  }
  LastResult = kTaskResultOk;
}

void TScheduledONOFFWorkstationROS::Execute() {
  Guarded(*this, [&] {
    for (int32_t id : WorkstationIDs) {
      if (!TurnON) {
        SocketsManager->DispatchOwnMessage(OwnMessage(206, id));
        continue;
      }
      auto row =
          dmDBCommon->NewQuery("Select MacAddress From Workstations Where IDWorkstation=?", {id});
      row->Open();
      if (row->Eof()) continue;
      const std::string mac = row->FieldByName("MacAddress").AsString();
      if (!IsWakeableMac(mac)) {
        LogQuietly(TaskName(*this) + " : workstation " + std::to_string(id) +
                       " has no MAC address to wake",
                   kLogNotice);
        continue;
      }
      SendWakeOnLan(mac, WakeTarget);
    }
    LastResult = kTaskResultOk;
  });
}

void TScheduledSendAlertROS::Execute() {
  Guarded(*this, [&] {
    if (!WorkstationIDs.empty()) {
      TSocketsManager& server = *SocketsManager;
      const std::string text = "TipoMessaggio=63\r\n" + server.GetAlertText(IDUserAlert, false);
      for (int32_t id : WorkstationIDs) server.SendToWorkstation(id, text);
    }
    LastResult = kTaskResultOk;
  });
}

void TScheduledDBCleaningROS::Execute() {
  Guarded(*this, [&] {
    TdmDBCommon& db = *dmDBCommon;
    RemoveOldRows(*this, db);
    if (ClearUsers) RemoveExhaustedUsers(*this, db);
    LastResult = kTaskResultOk;
  });
}

void TScheduledCloseOldSessionsROS::Execute() {
  Guarded(*this, [&] {
    const TDateTime limit = Now() - SessionAgeHours / 24.0;
    if (TConnectionManager* manager = ConnectionManager.TryGet()) {
      // Each close moves the indices of the sessions after it: walk the handles.
      std::vector<TSessionHandle> handles;
      for (int i = 0; i < manager->Count(); ++i) handles.push_back(manager->HandleAt(i));
      for (TSessionHandle handle : handles) {
        const TConnectedUser* session = manager->FindByHandle(handle);
        if (session && session->SessionStart < limit)
          SocketsManager->DispatchOwnMessage(OwnMessage(202, session->IDWorkstation));
      }
    }
    TdmDBCommon& db = *dmDBCommon;
    RepairWorkstationRows(db);
    ClearLoggedWithoutSession(db);
    LastResult = kTaskResultOk;
  });
}

void TScheduledParameterAlignmentROS::Execute() {
  Guarded(*this, [&] {
    TdmDBCommon& db = *dmDBCommon;
    auto row = db.NewQuery(
        "Select * From ParametersAlignmentProcedures Where IDParametersAlignmentProcedure=?",
        {IDParametersAlignment});
    row->Open();
    if (row->Eof()) {
      LastResult = kTaskResultFailed;
      LogTaskFailure(*this, "no alignment procedure " + std::to_string(IDParametersAlignment));
      return;
    }
    const std::string sql = UsersAlignmentStatement(CurrentRecord(*row), db.Dialect());
    row.reset();
    if (!sql.empty()) db.ExecSQL(sql);
    LastResult = kTaskResultOk;
  });
}

void TScheduledSQLexecutionROS::Execute() {
  TdmDBCommon& db = *dmDBCommon;
  const TDBKind kind = static_cast<TDBKind>(db.Settings().DBType);
  try {
    RunStoredStatement(db, SqlCommand);
    LastResult = kTaskResultOk;
  } catch (const std::exception& e) {
    // The text may hold a password: neither it nor what the backend quotes of it.
    LastResult = kTaskResultFailed;
    LogTaskFailure(*this,
                   ExceptionClassName(e) + ":" +
                       StoredStatementError(e.what(), StoredStatementText(SqlCommand, kind), kind));
  }
}

std::unique_ptr<TScheduledTask> CreateTaskByType(int32_t taskType) {
  switch (taskType) {
    case kTaskCompleteBackup:
      return std::make_unique<TScheduledCompleteBackupROS>();
    case kTaskPartialBackup:
      return std::make_unique<TScheduledPartialBackupROS>();
    case kTaskImagesBackup:
      return std::make_unique<TScheduledImagesBackupROS>();
    case kTaskDBCompression:
      return std::make_unique<TScheduledDBCompressionROS>();
    case kTaskONOFFFunction:
      return std::make_unique<TScheduledONOFFunctionROS>();
    case kTaskONOFFWorkstation:
      return std::make_unique<TScheduledONOFFWorkstationROS>();
    case kTaskSendAlert:
      return std::make_unique<TScheduledSendAlertROS>();
    case kTaskDBCleaning:
      return std::make_unique<TScheduledDBCleaningROS>();
    case kTaskCloseOldSessions:
      return std::make_unique<TScheduledCloseOldSessionsROS>();
    case kTaskParameterAlignment:
      return std::make_unique<TScheduledParameterAlignmentROS>();
    case kTaskSQLExecution:
      return std::make_unique<TScheduledSQLexecutionROS>();
    default:
      return nullptr;
  }
}

}  // namespace qw
