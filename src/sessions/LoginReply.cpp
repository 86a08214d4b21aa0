#include "sessions/LoginReply.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/DosDateTime.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/FormatSettings.h"
#include "sessions/ConnectedUser.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kSection = "\xA7";  // the client's stand-in for a line break

// The group policy flags, in the order the client reads them (EnabledDrive is a number).
constexpr const char* kPolicyColumns[] = {"ShowPrintButton",
                                          "ShowIEAddressBar",
                                          "ShowCommandBar",
                                          "EnableDriveByType",
                                          "EnableRemovableDisk",
                                          "EnableDesktop",
                                          "EnabledFloppy",
                                          "EnableCD",
                                          "EnableHD",
                                          "EnabledDrive",
                                          "CreateUserDrive",
                                          "ClearUserDrive",
                                          "ShowIEMenu",
                                          "CloseNonAuthorizedApplication",
                                          "DisableExternalLink",
                                          "EnableRightbutton",
                                          "FileManagerMenu",
                                          "MessagesMenu",
                                          "UseKeywordsFilter"};

std::string Text(const TDbQuery& row, std::string_view column) {
  const TDbValue* v = row.FindField(column);
  return v ? v->AsString() : std::string();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file a user file row hands out, with its age (0 when it cannot be read).
int64_t AgeOf(const std::string& path) {
  if (Trim(path).empty()) return 0;
  try {
    int64_t age = FileAge(ExpandPathMacros(path));
    return age < 0 ? 0 : age;
  } catch (const std::exception&) {
    return 0;  // a path that leaves the server's folders is no file to hand out
  }
}

}  // namespace

bool FlagOf(const TDbQuery& row, std::string_view column) {
  const TDbValue* v = row.FindField(column);
  return v && !v->IsNull() && v->AsBoolean();
}

void TLoginReply::Line(std::string_view name, std::string_view value) {
  text_ += name;
  text_ += '=';
  text_ += ascii::WithoutLineBreaks(value);
  text_ += kCRLF;
}

void TLoginReply::Flag(std::string_view name, bool value) {
  Line(name, value ? "True" : "False");
}

void TLoginReply::UserField(std::string_view key, std::string_view column) {
  Line(key, Text(user_, column));
}

void TLoginReply::GroupFlag(std::string_view column) {
  Flag(column, FlagOf(group_, column));
}

std::string TLoginReply::Build() {
  const TServerConfig* config = ServerConfig.TryGet();
  const int64_t group = user_.FieldByName("IDGroup").AsInteger();

  Line("Name", session_.Name);
  Line("LastName", session_.LastName);
  Line("CodiceBiglietto", session_.CodiceBiglietto);
  UserField("UserType", "UserType");
  UserField("Address", "Address");
  UserField("City", "City");
  UserField("ZIPCODE", "ZIPCODE");
  UserField("EMail", "EMail");
  UserField("IDUser", "IDUser");
  UserField("Password", "Password");
  Line("Language", std::to_string(user_.FieldByName("Language").AsInteger()));
  UserField("NavigationMode", "NavigationMode");
  Line("ConncectionType", std::to_string(session_.ConncectionType));
  UserField("ClearChoiceDriveUser", "ClearChoiceDriveUser");
  for (const char* column : kPolicyColumns) {
    if (std::string_view(column) == "EnabledDrive")
      Line(column, std::to_string(group_.FieldByName(column).AsInteger()));
    else
      GroupFlag(column);
  }
  Line("OrdersMenu",
       FlagOf(group_, "OrdersMenu") && config && config->AcceptOrders ? "TRUE" : "FALSE");
  if (FlagOf(group_, "UseKeywordsFilter")) {
    Line("FilterMinKeywords", std::to_string(group_.FieldByName("FilterMinKeywords").AsInteger()));
    std::string banned = ReadWhole(GetWebServerFolder() + "/Banned.htm");
    banned = ReplaceAllStr("\n", "", banned);
    Line("HtmlBanned", ReplaceAllStr("\r", kSection, banned));
  }
  GroupFlag("PrepaidRechargesMenu");
  Line("SendSMSMenu", "FALSE");
  if (config && config->UsePayPal)
    GroupFlag("PayPalMenu");
  else
    Line("PayPalMenu", "FALSE");
  GroupFlag("PreferencesMenu");
  Line("HomePage", Text(group_, "HomePage"));
  Bookmarks(group);
  Applications(group);
  Keywords(group);
  UserFiles(group);
  RegistryKeys(group);
  Alerts();
  TermsOfUse();
  SessionSideEffects();
  return text_;
}

void TLoginReply::Bookmarks(int64_t group) {
  auto q = dmDBCommon->NewQuery("select * From Bookmarks Where IDGroup=?", {group});
  q->Open();
  Line("NumPreferiti", std::to_string(q->RecordCount()));
  int i = 1;
  for (; !q->Eof(); q->Next(), ++i) {
    const std::string n = "Pref" + std::to_string(i);
    Line(n + ".SiteDescription", Text(*q, "SiteDescription"));
    Line(n + ".URL", Text(*q, "URL"));
  }
}

void TLoginReply::Applications(int64_t group) {
  std::string sql =
      "Select Applications.*, ApplicationsGroup.AutoRun,ApplicationsGroup.ShowInMenu,"
      "ApplicationsGroup.ExecLogout From Applications,ApplicationsGroup Where "
      "Applications.IDApplication=ApplicationsGroup.IDApplication ";
  TDbParams values;
  if (workstation_ && !workstation_->Eof()) {
    bool windows = workstation_->FieldByName("InfoFlags").AsInteger() & 32;
    sql += " And Applications.WindowsClient=?";
    values.push_back(windows);
  }
  sql += " And ApplicationsGroup.IDGroup=? Order By Applications.Description Asc ";
  values.push_back(group);
  auto q = dmDBCommon->NewQuery(sql, std::move(values));
  q->Open();
  Line("AppCount", std::to_string(q->RecordCount()));
  int i = 1;
  for (; !q->Eof(); q->Next(), ++i) {
    const std::string n = "App" + std::to_string(i) + ".";
    Line(n + "Description", Text(*q, "Description"));
    Line(n + "IDApplication", Text(*q, "IDApplication"));
    Line(n + "ExeName", Text(*q, "ExeName"));
    Line(n + "Parameters", Text(*q, "Parameters"));
    Flag(n + "ShowInMenu", FlagOf(*q, "ShowInMenu"));
    Line(n + "IDMenu", Text(*q, "IDMenu"));
    Flag(n + "AutoRun", FlagOf(*q, "AutoRun"));
    Flag(n + "ExecLogout", FlagOf(*q, "ExecLogout"));
    Line(n + "WorkDir", Text(*q, "WorkDir"));
    Flag(n + "FullScreen", FlagOf(*q, "FullScreen"));
    Flag(n + "NoTaskBarOnTop", FlagOf(*q, "NoTaskBarOnTop"));
    const bool mount = FlagOf(*q, "MountImg");
    Flag(n + "MountImg", mount);
    if (mount) {
      Line(n + "ImgFile", Text(*q, "ImgFile"));
      Line(n + "ExtraMount", Text(*q, "ExtraMount"));
      Line(n + "ExtraUnMount", Text(*q, "ExtraUnMount"));
    }
  }
}

void TLoginReply::Keywords(int64_t group) {
  auto q = dmDBCommon->NewQuery("Select * From FilterKeywords Where IDGroup=?", {group});
  q->Open();
  Line("NumKeyword", std::to_string(q->RecordCount()));
  int i = 1;
  for (; !q->Eof(); q->Next(), ++i) {
    const std::string n = "Kw" + std::to_string(i);
    Line(n + ".Key", Text(*q, "Keyword"));
    Line(n + ".Amb", Text(*q, "Scope"));
  }
}

void TLoginReply::UserFiles(int64_t group) {
  auto q = dmDBCommon->NewQuery(
      "Select UserFiles.* From UserFiles,UserFilesGroup Where "
      "UserFiles.IDUserFile=UserFilesGroup.IDUserFile And UserFilesGroup.IDGroup=?",
      {group});
  q->Open();
  Line("FileUtenteCount", std::to_string(q->RecordCount()));
  int i = 1;
  for (; !q->Eof(); q->Next(), ++i) {
    const std::string id = Text(*q, "IDUserFile");
    const bool upgradable = FlagOf(*q, "Upgradable");
    std::string path;
    if (upgradable) {
      std::string own = GetUserFilesFolder() + "/" + std::to_string(session_.IDUser) + "." + id;
      path = std::filesystem::exists(own) ? own : Text(*q, "StartingFile");
    } else {
      path = Text(*q, "FileToLoad");
    }
    const std::string n = "UserFiles" + std::to_string(i) + ".";
    Line(n + "IDUserFile", id);
    Line(n + "FileOnClient", Text(*q, "FileOnClient"));
    Line(n + "FileAge", std::to_string(AgeOf(path)));
    Line(n + "Upgradable", upgradable ? "TRUE" : "FALSE");
  }
}

void TLoginReply::RegistryKeys(int64_t group) {
  TdmDBCommon& db = *dmDBCommon;
  auto q = db.NewQuery(
      "Select UserRegistryKeys.* From UserRegistryKeys,UserRegistryKeysGroup Where "
      "UserRegistryKeys.IDUserRegistryKey=UserRegistryKeysGroup.IDUserRegistryKey And "
      "UserRegistryKeysGroup.IDGroup=?",
      {group});
  q->Open();
  Line("ChiaviRegistroUtenteCount", std::to_string(q->RecordCount()));
  int i = 1;
  for (; !q->Eof(); q->Next(), ++i) {
    const std::string key = Text(*q, "IDUserRegistryKey");
    const int64_t type = q->FieldByName("KeyDataType").AsInteger();
    // An unknown type has no default of its own: the string default stands in.
    const char* column = type == 2   ? "KeyDataExpandString"
                         : type == 3 ? "KeyDataDWORD"
                         : type == 4 ? "KeyDataBinary"
                                     : "KeyDataString";
    std::string value = Text(*q, column);
    const bool upgradable = FlagOf(*q, "Upgradable");
    if (upgradable) {
      const int64_t idKey = q->FieldByName("IDUserRegistryKey").AsInteger();
      auto own =
          db.NewQuery("Select * From UserRegistryKeysValues Where IDUser=? And IDUserRegistryKey=?",
                      {session_.IDUser, idKey});
      own->Open();
      if (!own->Eof())
        value = Text(*own, "KeyDataValue");
      else
        db.ExecSQL(
            "INSERT INTO UserRegistryKeysValues (IDUser,IDUserRegistryKey,KeyDataValue) "
            "VALUES (?,?,?)",
            {session_.IDUser, idKey, value});
    }
    const std::string n = "ChiaveRegistroUtente" + std::to_string(i) + ".";
    Line(n + "IDUserRegistryKey", key);
    Line(n + "RegKeyClient", Text(*q, "RegKeyClient"));
    Line(n + "Upgradable", upgradable ? "TRUE" : "FALSE");
    Line(n + "KeyDataType", ascii::UpperCase(Text(*q, "KeyDataType")));
    Line(n + "KeyDataValue", value);
  }
}

void TLoginReply::Alerts() {
  TSocketsManager* server = SocketsManager.TryGet();
  if (!server) return;
  auto add = [&](const char* show, const char* id, bool background) {
    if (!FlagOf(group_, show)) return;
    std::string lines =
        server->GetAlertText(static_cast<int32_t>(group_.FieldByName(id).AsInteger()), background);
    if (lines.empty()) return;
    // Each line of the alert is a line of its own; values lose stray breaks.
    for (std::string_view line : ascii::SplitLines(lines)) {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      Line(line.substr(0, eq), line.substr(eq + 1));
    }
  };
  add("ShowAlertLoginWorkstations", "IDAlertLoginWorkstations", false);
  add("ShowAlertBackgroundWorkstations", "IDAlertBackgroundWorkstations", true);
}

void TLoginReply::TermsOfUse() {
  const TServerConfig* config = ServerConfig.TryGet();
  if (config && config->ShowTermsOfUse && !FlagOf(user_, "TermsOfUseAccepted")) {
    TTermsOfUseCustomer customer;
    customer.Name = Text(user_, "Name");
    customer.LastName = Text(user_, "LastName");
    customer.Country = Text(user_, "Country");
    customer.Address = Text(user_, "Address");
    customer.City = Text(user_, "City");
    customer.Province = Text(user_, "Province");
    const TDbValue& born = user_.FieldByName("BornDate");
    customer.BornDate = born.IsNull() ? std::string() : DateToStr(born.AsDateTime());
    std::string page;
    try {
      page = BuildTermsOfUsePage(&customer);
    } catch (const std::exception&) {
      page.clear();  // no terms file: the customer is still asked to accept
    }
    Line("MustAcceptTermsOfUse", "TRUE");
    Line("HtmlTermsOfUse", ReplaceAllStr("\r\n", "\xA7\xA7", page));
  } else {
    Line("MustAcceptTermsOfUse", "FALSE");
  }
}

void TLoginReply::SessionSideEffects() {
  std::string home = Text(group_, "HomePage");
  if (ascii::LowerCase(home).find("http") == std::string::npos) home = "http://" + home;
  session_.HomePage = home;
  session_.LogData.clear();
  session_.ShowWIFIAlert = FlagOf(group_, "ShowAlertLoginWIFIWorkstations");
  if (!session_.ShowWIFIAlert) return;
  const TDbValue& id = group_.FieldByName("IDAlertLoginWIFI");
  if (id.IsNull()) return;
  auto q = dmDBCommon->NewQuery("Select * From UserAlerts Where IDUserAlert=?", {id.AsInteger()});
  q->Open();
  if (q->Eof()) {
    session_.ShowWIFIAlert = false;
    return;
  }
  session_.WIFIAlertWidth = static_cast<int32_t>(q->FieldByName("Width").AsInteger());
  session_.WIFIAlertHeight = static_cast<int32_t>(q->FieldByName("Height").AsInteger());
  session_.WIFIAlertFullScreen = FlagOf(*q, "FullScreen");
}

}  // namespace qw
