#pragma once

#include <cstdint>
#include <memory>

#include "scheduler/ScheduledTaskKinds.h"

namespace qw {

// The executable task of each TaskType: the model class of its kind with the kind's run.
//
// STUB: the runs themselves (backups, cleaning, switching functions and workstations,
// alerts, closing old sessions, parameter alignment, stored SQL) are not available yet.
// Each run logs that at level 1 and records "KO", so no task pretends to have run; the
// scheduling around them (search, planning, write-back) is complete.
template <class Model>
class TPendingTaskRun : public Model {
 public:
  void Execute() override;
};

using TScheduledCompleteBackupROS = TPendingTaskRun<TScheduledCompleteBackup>;
using TScheduledPartialBackupROS = TPendingTaskRun<TScheduledBackup>;
using TScheduledImagesBackupROS = TPendingTaskRun<TScheduledBackup>;
using TScheduledDBCompressionROS = TPendingTaskRun<TScheduledTask>;
using TScheduledONOFFunctionROS = TPendingTaskRun<TScheduledONOFFFunction>;
using TScheduledONOFFWorkstationROS = TPendingTaskRun<TScheduledONOFFWorkstation>;
using TScheduledSendAlertROS = TPendingTaskRun<TScheduledSendAlert>;
using TScheduledDBCleaningROS = TPendingTaskRun<TScheduledDBCleaning>;
using TScheduledCloseOldSessionsROS = TPendingTaskRun<TScheduledCloseOldSessions>;
using TScheduledParameterAlignmentROS = TPendingTaskRun<TScheduledParameterAlignment>;
using TScheduledSQLexecutionROS = TPendingTaskRun<TScheduledSQLExecution>;

// The executable task of a TaskType; nullptr for a type outside 0..10.
std::unique_ptr<TScheduledTask> CreateTaskByType(int32_t taskType);

// The log line of a run that is not available yet (level 1).
void LogRunNotAvailable(const TScheduledTask& task);

template <class Model>
void TPendingTaskRun<Model>::Execute() {
  LogRunNotAvailable(*this);
  this->LastResult = kTaskResultFailed;
}

}  // namespace qw
