#include "scheduler/ScheduledTaskExecutions.h"

#include "CommonQuaywise/ErrorLog.h"

namespace qw {

void LogRunNotAvailable(const TScheduledTask& task) {
  LogServerError("Scheduled task " + std::to_string(task.IDScheduledTask) + " \"" +
                     task.Description + "\" (type " + std::to_string(task.TaskType) +
                     "): its run is not available yet",
                 kLogNotice);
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
