#include "scheduler/ScheduledTaskKinds.h"

#include <stdexcept>

#include "CommonQuaywise/EnStringList.h"
#include "datastore/Backups.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

const char* BoolText(bool value) {
  return value ? "True" : "False";
}

// Options are read through the message list's accessors, so a missing key behaves as it
// does in a protocol message.
class Options {
 public:
  explicit Options(const std::string& text) : list_(text) {}
  int32_t Int(const char* name, int32_t def) const { return list_.IntValue(name, true, def); }
  bool Bool(const char* name, bool def) const { return list_.BooleanValue(name, true, def); }
  bool RequiredBool(const char* name) const { return list_.BooleanValue(name); }
  std::string Text(const char* name, const std::string& def) const {
    return list_.StringValue(name, true, def);
  }

 private:
  TEnStringList list_;
};

// Writes the options as Key=Value lines joined by CR LF.
class OptionsWriter {
 public:
  explicit OptionsWriter(std::string& text) : text_(text) {}
  OptionsWriter& Add(const char* name, const std::string& value) {
    if (!text_.empty()) text_ += "\r\n";
    text_ += name;
    text_ += '=';
    text_ += ascii::WithoutLineBreaks(value);
    return *this;
  }
  OptionsWriter& Add(const char* name, int32_t value) { return Add(name, std::to_string(value)); }
  OptionsWriter& Add(const char* name, bool value) {
    return Add(name, std::string(BoolText(value)));
  }

 private:
  std::string& text_;
};

}  // namespace

std::vector<int32_t> ParseWorkstationIDs(const std::string& text) {
  std::vector<int32_t> ids;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = ascii::Trim(rest.substr(0, comma));
    if (!part.empty()) {
      std::optional<int32_t> id = ascii::ParseInt32(part);
      if (!id)
        throw std::invalid_argument("'" + std::string(part) + "' is not a valid integer value");
      ids.push_back(*id);
    }
    if (comma == std::string_view::npos) return ids;
    rest.remove_prefix(comma + 1);
  }
}

std::string JoinWorkstationIDs(const std::vector<int32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(ids[i]);
  }
  return text;
}

void TScheduledBackup::DeleteOldBackups(const std::string& folder) const {
  if (DeleteOldFile) qw::DeleteOldBackups(folder, FileAgeDays, Date());
}

void TScheduledBackup::LoadExtraFields(const std::string& text) {
  Options o(text);
  DeleteOldFile = o.Bool("DeleteOldFile", false);
  FileAgeDays = o.Int("FileAgeDays", 365);
}

void TScheduledBackup::GetExtraFields(std::string& text) const {
  OptionsWriter(text).Add("DeleteOldFile", DeleteOldFile).Add("FileAgeDays", FileAgeDays);
}

void TScheduledCompleteBackup::LoadExtraFields(const std::string& text) {
  TScheduledBackup::LoadExtraFields(text);
  IncludeImageFiles = Options(text).Bool("IncludeImageFiles", true);
}

void TScheduledCompleteBackup::GetExtraFields(std::string& text) const {
  OptionsWriter(text).Add("IncludeImageFiles", IncludeImageFiles);
  TScheduledBackup::GetExtraFields(text);
}

void TScheduledONOFFFunction::LoadExtraFields(const std::string& text) {
  Options o(text);
  HotSpotLan2 = o.Int("HotSpotLan2", 0);
  HotspotRadius = o.Int("HotspotRadius", 0);
  VoIP = o.Int("VoIP", 0);
  WorkstationLoginPassword = o.Int("WorkstationLoginPassword", 0);
  WorkstationBigliettiPrepagati = o.Int("WorkstationBigliettiPrepagati", 0);
  WIFILoginPassword = o.Int("WIFILoginPassword", 0);
  WIFIBigliettiPrepagati = o.Int("WIFIBigliettiPrepagati", 0);
}

void TScheduledONOFFFunction::GetExtraFields(std::string& text) const {
  OptionsWriter(text)
      .Add("HotSpotLan2", HotSpotLan2)
      .Add("HotspotRadius", HotspotRadius)
      .Add("VoIP", VoIP)
      .Add("WorkstationLoginPassword", WorkstationLoginPassword)
      .Add("WorkstationBigliettiPrepagati", WorkstationBigliettiPrepagati)
      .Add("WIFILoginPassword", WIFILoginPassword)
      .Add("WIFIBigliettiPrepagati", WIFIBigliettiPrepagati);
}

void TScheduledONOFFWorkstation::LoadExtraFields(const std::string& text) {
  Options o(text);
  TurnON = o.Bool("TurnON", true);
  WorkstationIDs = ParseWorkstationIDs(o.Text("WorkstationIDs", ""));
}

void TScheduledONOFFWorkstation::GetExtraFields(std::string& text) const {
  OptionsWriter(text)
      .Add("TurnON", TurnON)
      .Add("WorkstationIDs", JoinWorkstationIDs(WorkstationIDs));
}

void TScheduledSendAlert::LoadExtraFields(const std::string& text) {
  Options o(text);
  IDUserAlert = o.Int("IDUserAlert", 1);
  WorkstationIDs = ParseWorkstationIDs(o.Text("WorkstationIDs", ""));
}

void TScheduledSendAlert::GetExtraFields(std::string& text) const {
  OptionsWriter(text)
      .Add("IDUserAlert", IDUserAlert)
      .Add("WorkstationIDs", JoinWorkstationIDs(WorkstationIDs));
}

void TScheduledDBCleaning::LoadExtraFields(const std::string& text) {
  Options o(text);
  SessionAgeDays = o.Int("SessionAgeDays", 365);
  ClearEntireSession = o.RequiredBool("ClearEntireSession");
  ClearURLData = o.RequiredBool("ClearURLData");
  ClearApplications = o.RequiredBool("ClearApplications");
  ClearCalls = o.RequiredBool("ClearCalls");
  ClearUsers = o.RequiredBool("ClearUsers");
  LastUsersSessionDays = o.Int("LastUsersSessionDays", 365);
}

void TScheduledDBCleaning::GetExtraFields(std::string& text) const {
  OptionsWriter(text)
      .Add("SessionAgeDays", SessionAgeDays)
      .Add("ClearEntireSession", ClearEntireSession)
      .Add("ClearURLData", ClearURLData)
      .Add("ClearApplications", ClearApplications)
      .Add("ClearCalls", ClearCalls)
      .Add("ClearUsers", ClearUsers)
      .Add("LastUsersSessionDays", LastUsersSessionDays);
}

void TScheduledCloseOldSessions::LoadExtraFields(const std::string& text) {
  SessionAgeHours = Options(text).Int("SessionAgeHours", 12);
}

void TScheduledCloseOldSessions::GetExtraFields(std::string& text) const {
  OptionsWriter(text).Add("SessionAgeHours", SessionAgeHours);
}

void TScheduledParameterAlignment::LoadExtraFields(const std::string& text) {
  IDParametersAlignment = Options(text).Int("IDParametersAlignment", 1);
}

void TScheduledParameterAlignment::GetExtraFields(std::string& text) const {
  OptionsWriter(text).Add("IDParametersAlignment", IDParametersAlignment);
}

void TScheduledSQLExecution::LoadExtraFields(const std::string& text) {
  SqlCommand = Options(text).Text("SqlCommand", "UPDATE Users Set ...");
}

void TScheduledSQLExecution::GetExtraFields(std::string& text) const {
  OptionsWriter(text).Add("SqlCommand", SqlCommand);
}

std::unique_ptr<TScheduledTask> CreateScheduledTask(int32_t taskType) {
  switch (taskType) {
    case kTaskCompleteBackup:
      return std::make_unique<TScheduledCompleteBackup>();
    case kTaskPartialBackup:
    case kTaskImagesBackup:
      return std::make_unique<TScheduledBackup>();
    case kTaskDBCompression:
      return std::make_unique<TScheduledTask>();
    case kTaskONOFFFunction:
      return std::make_unique<TScheduledONOFFFunction>();
    case kTaskONOFFWorkstation:
      return std::make_unique<TScheduledONOFFWorkstation>();
    case kTaskSendAlert:
      return std::make_unique<TScheduledSendAlert>();
    case kTaskDBCleaning:
      return std::make_unique<TScheduledDBCleaning>();
    case kTaskCloseOldSessions:
      return std::make_unique<TScheduledCloseOldSessions>();
    case kTaskParameterAlignment:
      return std::make_unique<TScheduledParameterAlignment>();
    case kTaskSQLExecution:
      return std::make_unique<TScheduledSQLExecution>();
    default:
      return nullptr;
  }
}

}  // namespace qw
