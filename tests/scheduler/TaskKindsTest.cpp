// The options of every kind of task and the two factories.
#include "scheduler/ScheduledTaskKinds.h"

#include <stdexcept>
#include <typeinfo>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "scheduler/ScheduledTaskExecutions.h"

namespace qw {
namespace {

// Defaults for missing keys, then what a row's text reads as and writes back.
TEST(TaskKinds, OptionsReadAndWrittenBack) {
  struct Case {
    int type;
    std::string stored;   // DataExtraFields of the row
    std::string written;  // GetExtraFields after loading it
  } cases[] = {
      {kTaskCompleteBackup, "", "IncludeImageFiles=True\r\nDeleteOldFile=False\r\nFileAgeDays=365"},
      {kTaskCompleteBackup, "IncludeImageFiles=false\r\nDeleteOldFile=1\r\nFileAgeDays=30",
       "IncludeImageFiles=False\r\nDeleteOldFile=True\r\nFileAgeDays=30"},
      {kTaskPartialBackup, "DeleteOldFile=TRUE\r\nFileAgeDays=5",
       "DeleteOldFile=True\r\nFileAgeDays=5"},
      {kTaskImagesBackup, "FileAgeDays=x", "DeleteOldFile=False\r\nFileAgeDays=365"},
      {kTaskDBCompression, "Anything=1", ""},
      {kTaskONOFFFunction, "VoIP=2\r\nHotSpotLan2=1",
       "HotSpotLan2=1\r\nHotspotRadius=0\r\nVoIP=2\r\nWorkstationLoginPassword=0\r\n"
       "WorkstationBigliettiPrepagati=0\r\nWIFILoginPassword=0\r\nWIFIBigliettiPrepagati=0"},
      {kTaskONOFFWorkstation, "TurnON=False\r\nWorkstationIDs= 3, 12,,7",
       "TurnON=False\r\nWorkstationIDs=3,12,7"},
      {kTaskONOFFWorkstation, "", "TurnON=True\r\nWorkstationIDs="},
      {kTaskSendAlert, "WorkstationIDs=4", "IDUserAlert=1\r\nWorkstationIDs=4"},
      {kTaskDBCleaning,
       "ClearEntireSession=1\r\nClearURLData=0\r\nClearApplications=true\r\nClearCalls=False\r\n"
       "ClearUsers=TRUE\r\nSessionAgeDays=90",
       "SessionAgeDays=90\r\nClearEntireSession=True\r\nClearURLData=False\r\n"
       "ClearApplications=True\r\nClearCalls=False\r\nClearUsers=True\r\nLastUsersSessionDays=365"},
      {kTaskCloseOldSessions, "", "SessionAgeHours=12"},
      {kTaskParameterAlignment, "IDParametersAlignment=4", "IDParametersAlignment=4"},
      {kTaskSQLExecution, "", "SqlCommand=UPDATE Users Set ..."},
      {kTaskSQLExecution, "SqlCommand=Delete From Calls Where IDCall=2",
       "SqlCommand=Delete From Calls Where IDCall=2"},
  };
  for (const Case& c : cases) {
    auto task = CreateScheduledTask(c.type);
    ASSERT_TRUE(task) << c.type;
    task->LoadExtraFields(c.stored);
    std::string written;
    task->GetExtraFields(written);
    EXPECT_EQ(written, c.written) << c.type << " " << c.stored;
  }
}

TEST(TaskKinds, MissingRequiredOptionsAndBadKeysFailTheLoad) {
  TScheduledDBCleaning cleaning;
  EXPECT_THROW(cleaning.LoadExtraFields("ClearEntireSession=1\r\nClearURLData=0\r\n"
                                        "ClearApplications=1\r\nClearUsers=1"),
               EFieldMissing);  // ClearCalls is missing
  TScheduledSendAlert alert;
  EXPECT_THROW(alert.LoadExtraFields("WorkstationIDs=3,x"), std::invalid_argument);
}

TEST(TaskKinds, FactoriesCoverTypesZeroToTen) {
  for (int type = 0; type <= kTaskSQLExecution; ++type) {
    EXPECT_TRUE(CreateScheduledTask(type)) << type;
    EXPECT_TRUE(CreateTaskByType(type)) << type;
  }
  for (int type : {-1, 11, 1000}) {
    EXPECT_FALSE(CreateScheduledTask(type)) << type;
    EXPECT_FALSE(CreateTaskByType(type)) << type;
  }
  EXPECT_TRUE(dynamic_cast<TScheduledCompleteBackup*>(CreateTaskByType(kTaskCompleteBackup).get()));
  EXPECT_TRUE(dynamic_cast<TScheduledDBCleaning*>(CreateTaskByType(kTaskDBCleaning).get()));
  EXPECT_TRUE(dynamic_cast<TScheduledSQLExecution*>(CreateTaskByType(kTaskSQLExecution).get()));
}

}  // namespace
}  // namespace qw
