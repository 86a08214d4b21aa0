#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scheduler/ScheduledTask.h"

namespace qw {

// The kinds of work of a task (TaskType) with their options, read from and written to the
// Key=Value lines of DataExtraFields. An option with a default gives the default when its
// key is missing; a required option raises EFieldMissing ("Field doesn't exists"), which
// makes the run fail. Booleans read "TRUE" (any case) or "1" as true and are written
// "True"/"False".
enum TTaskType : int32_t {
  kTaskCompleteBackup = 0,
  kTaskPartialBackup = 1,
  kTaskImagesBackup = 2,
  kTaskDBCompression = 3,
  kTaskONOFFFunction = 4,
  kTaskONOFFWorkstation = 5,
  kTaskSendAlert = 6,
  kTaskDBCleaning = 7,
  kTaskCloseOldSessions = 8,
  kTaskParameterAlignment = 9,
  kTaskSQLExecution = 10,
};

// Types 1 and 2.
class TScheduledBackup : public TScheduledTask {
 public:
  bool DeleteOldFile = false;
  int32_t FileAgeDays = 365;
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
  // With DeleteOldFile: the archives of folder FileAgeDays or more days old go (the
  // data store's DeleteOldBackups, today by the program's clock).
  void DeleteOldBackups(const std::string& folder) const;
};

// Type 0.
class TScheduledCompleteBackup : public TScheduledBackup {
 public:
  bool IncludeImageFiles = true;
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
};

// Type 4: each switch 0 leaves its function unchanged, 1 switches it on, 2 off.
class TScheduledONOFFFunction : public TScheduledTask {
 public:
  int32_t HotSpotLan2 = 0;
  int32_t HotspotRadius = 0;
  int32_t VoIP = 0;
  int32_t WorkstationLoginPassword = 0;
  int32_t WorkstationBigliettiPrepagati = 0;
  int32_t WIFILoginPassword = 0;
  int32_t WIFIBigliettiPrepagati = 0;
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
};

// Type 5. A workstation key that is not a number makes the load fail.
class TScheduledONOFFWorkstation : public TScheduledTask {
 public:
  bool TurnON = true;
  std::vector<int32_t> WorkstationIDs;
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
};

// Type 6.
class TScheduledSendAlert : public TScheduledTask {
 public:
  int32_t IDUserAlert = 1;
  std::vector<int32_t> WorkstationIDs;
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
};

// Type 7; the five clear flags are required.
class TScheduledDBCleaning : public TScheduledTask {
 public:
  int32_t SessionAgeDays = 365;
  bool ClearEntireSession = false;
  bool ClearURLData = false;
  bool ClearApplications = false;
  bool ClearCalls = false;
  bool ClearUsers = false;
  int32_t LastUsersSessionDays = 365;
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
};

// Type 8.
class TScheduledCloseOldSessions : public TScheduledTask {
 public:
  int32_t SessionAgeHours = 12;
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
};

// Type 9: the key of a ParametersAlignmentProcedures row.
class TScheduledParameterAlignment : public TScheduledTask {
 public:
  int32_t IDParametersAlignment = 1;
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
};

// Type 10: the operator's own statement.
class TScheduledSQLExecution : public TScheduledTask {
 public:
  std::string SqlCommand = "UPDATE Users Set ...";
  void LoadExtraFields(const std::string& text) override;
  void GetExtraFields(std::string& text) const override;
};

// The model object of a TaskType (type 3 is the base class itself); nullptr for a type
// outside 0..10.
std::unique_ptr<TScheduledTask> CreateScheduledTask(int32_t taskType);

// "1,2,3" from a list of workstation keys and back. Parse raises std::invalid_argument
// for a part that is not a number; empty parts are skipped.
std::vector<int32_t> ParseWorkstationIDs(const std::string& text);
std::string JoinWorkstationIDs(const std::vector<int32_t>& ids);

}  // namespace qw
