#pragma once

#include <cstdint>
#include <memory>

#include "CommonQuaywise/WakeOnLan.h"
#include "scheduler/ScheduledTaskKinds.h"

namespace qw {

// The executable task of each TaskType: the model class of its kind with the kind's run.
// Every Execute runs inside ServerLock, taken by TScheduledTask::Exec: the caller holds
// ServerLock. Guarded runs record "KO" for a failure they caught, logged at level 0 with
// the task's id; the unguarded ones (3 and 4) let their failure reach Exec, which leaves
// the row as it was.

// Type 0. With the connection manager's Suspended flag set for the length of the run
// (cleared after it, success or not): the backup folders, the archive of the whole
// database (and the images with IncludeImageFiles) in the complete-backup folder,
// LastCompleteBakup saved, and with DeleteOldFile the archives FileAgeDays old removed.
// "KO" when no archive was written (the old archives are then kept).
class TScheduledCompleteBackupROS : public TScheduledCompleteBackup {
 public:
  void Execute() override;
};

// Type 1: as type 0 without table Sessions and without images, in the partial-backup
// folder, LastPartialBakup; on SQL Server only "KO".
class TScheduledPartialBackupROS : public TScheduledBackup {
 public:
  void Execute() override;
};

// Type 2: the images folder's archive in the images-backup folder; the Suspended flag is
// not touched. No image: nothing written, "OK".
class TScheduledImagesBackupROS : public TScheduledBackup {
 public:
  void Execute() override;
};

// Type 3: removes every task of type 3, itself included (compaction is the console's
// request alone). LastResult stays as loaded.
class TScheduledDBCompressionROS : public TScheduledTask {
 public:
  void Execute() override;
};

// Type 4: switches the seven functions in the order of the class's fields; when one
// changed, both configuration files are saved and loaded again, and the new configuration
// is applied (ApplyServerConfiguration: gateway, RADIUS, SIP, the consoles told).
class TScheduledONOFFunctionROS : public TScheduledONOFFFunction {
 public:
  void Execute() override;
};

// Type 5: TurnON wakes each listed workstation by its MAC (a row without a usable MAC is
// logged and passed over); else each gets the console's command 206 (its session closed,
// told to shut down) of the server's own origin.
class TScheduledONOFFWorkstationROS : public TScheduledONOFFWorkstation {
 public:
  void Execute() override;
  // Where the packets go (the network's broadcast; tests send to loopback).
  WakeOnLanTarget WakeTarget;
};

// Type 6: message 63 with the alert's lines to each listed workstation.
class TScheduledSendAlertROS : public TScheduledSendAlert {
 public:
  void Execute() override;
};

// Type 7: rows older than today - SessionAgeDays removed (sessions, calls, application
// runs by their flags; the Log of old sessions emptied with ClearURLData alone); open
// sessions are never touched. ClearUsers removes the customers whose credit is exhausted,
// whose latest session started before today - LastUsersSessionDays, who are not Logged
// and have no open session (in the Sessions table or the connection manager).
class TScheduledDBCleaningROS : public TScheduledDBCleaning {
 public:
  void Execute() override;
};

// Type 8: every open session older than SessionAgeHours gets the console's command 202 of
// the server's own origin (each once: the pass walks a copy of the sessions' handles).
// Then Workstations rows showing an open session (bit 2 of InfoFlags) of a customer
// without one are repaired (hotspot and remote-location rows removed, the others' bits 2
// and 8 cleared), and Logged is cleared for customers without a session.
class TScheduledCloseOldSessionsROS : public TScheduledCloseOldSessions {
 public:
  void Execute() override;
};

// Type 9: the bulk update of the ParametersAlignmentProcedures row; no row: "KO".
class TScheduledParameterAlignmentROS : public TScheduledParameterAlignment {
 public:
  void Execute() override;
};

// Type 10: the operator's statement through RunStoredStatement (one statement only,
// backslashes doubled on MySQL). A failure is logged with the task's id and the backend's
// message without what it quotes of the text: never the statement itself.
class TScheduledSQLexecutionROS : public TScheduledSQLExecution {
 public:
  void Execute() override;
};

// The executable task of a TaskType; nullptr for a type outside 0..10.
std::unique_ptr<TScheduledTask> CreateTaskByType(int32_t taskType);

}  // namespace qw
