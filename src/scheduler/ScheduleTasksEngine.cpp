#include "scheduler/ScheduleTasksEngine.h"

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "scheduler/ScheduledTaskExecutions.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

std::string SearchQuery(int mode, const TSqlDialect& dialect) {
  const std::string base = "Select * From ScheduledTasks Where Enabled <> 0 AND ";
  switch (mode) {
    case kSearchAtStart:
      return base + "ScheduleType =" + std::to_string(kScheduleAtStart);
    case kSearchAtShutdown:
      return base + "ScheduleType =" + std::to_string(kScheduleAtShutdown);
    default:
      // The program's clock, like the planned times it is compared with (the database
      // server's clock may run in another zone or drift).
      return base + "(ScheduleType <=" + std::to_string(kScheduleOnce) +
             ") AND (NextPlannedExecution < " + dialect.DateTimeToSQL(Now()) + ")";
  }
}

bool DatabaseConnected() {
  TdmDBCommon* db = dmDBCommon.TryGet();
  return db && db->Connected();
}

}  // namespace

TScheduleTasksEngine::TScheduleTasksEngine(EventLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)) {
  if (!options_.createTask) options_.createTask = CreateTaskByType;
  timer_ = std::make_unique<EventLoop::Timer>(
      loop_, kSearchInterval, [this] { SearchForTasks(kSearchDue); }, false);
}

TScheduleTasksEngine::~TScheduleTasksEngine() {
  timer_.reset();
  // A shutdown search still running on another thread finishes before the engine goes.
  std::lock_guard<std::mutex> wait(searchMutex_);
}

void TScheduleTasksEngine::SetTimerEnabled(bool enabled) {
  timer_->SetEnabled(enabled);
}

bool TScheduleTasksEngine::TimerEnabled() const {
  return timer_->Enabled();
}

void TScheduleTasksEngine::SearchForTasks(int mode) {
  if (!DatabaseConnected()) return;
  std::unique_lock<std::mutex> search(searchMutex_, std::defer_lock);
  const bool onEngineThread = loop_.InLoopThread();
  if (mode == kSearchDue && onEngineThread) {
    if (!search.try_lock()) return;  // the shutdown search is running
  } else {
    search.lock();
  }
  // Off while the search runs, so a long search is never entered twice.
  const bool timerWasOn = onEngineThread && timer_->Enabled();
  if (timerWasOn) timer_->SetEnabled(false);
  std::string sql;
  try {
    sql = SearchQuery(mode, dmDBCommon->Dialect());
    HandleRows(mode, sql);
  } catch (const std::exception&) {
    LogQuietly("SearchForTasks : " + std::to_string(mode) +
               " query : " + (sql.empty() ? std::string("NIL") : sql));
    if (timerWasOn) timer_->SetEnabled(true);
    throw;
  }
  if (timerWasOn) timer_->SetEnabled(true);
}

void TScheduleTasksEngine::HandleRows(int mode, const std::string& sql) {
  auto query = dmDBCommon->NewQuery(sql);
  query->Open();
  int handled = 0;
  for (; !query->Eof(); query->Next()) {
    std::unique_ptr<TScheduledTask> task =
        options_.createTask(static_cast<int32_t>(query->FieldByName("TaskType").AsInteger()));
    if (!task) continue;
    if (mode == kSearchDue && TScheduledTask::NeedsPlanning(*query))
      task->Plan(*query);
    else
      task->Exec(*query);
    ++handled;
  }
  if (handled > 0) Notify(kSectionsTaskRun);
}

void TScheduleTasksEngine::RunTaskNow(int32_t id) {
  auto query = dmDBCommon->NewQuery("Select * From ScheduledTasks Where IDScheduledTask=" +
                                    std::to_string(id));
  query->Open();
  if (query->Eof()) return;
  std::unique_ptr<TScheduledTask> task =
      options_.createTask(static_cast<int32_t>(query->FieldByName("TaskType").AsInteger()));
  if (!task) return;
  task->Exec(*query);
  Notify(kSectionsTaskRun);
}

void TScheduleTasksEngine::Notify(int32_t sections) {
  if (options_.notifyManagers)
    options_.notifyManagers(sections);
  else
    NotifyManagers(sections);
}

void TScheduleTasksEngine::EnsureBackupFolders() {
  try {
    const std::string root = GetBackupRootFolder();
    for (const std::string& folder :
         {root, root + "/Complete", root + "/Partial", root + "/Images", GetDBBackupFolder(true),
          GetDBBackupFolder(false), GetImagesBackupFolder()})
      CreateOneFolder(folder);
  } catch (const std::exception&) {
    LogQuietly(Translate(217));
    throw;
  }
}

}  // namespace qw
