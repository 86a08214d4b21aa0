#include "sessions/CustomerLogin.h"

#include <filesystem>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/RateInForce.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/FormatSettings.h"
#include "platform/PathTranslator.h"
#include "sessions/GatewayLinks.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/GestoreServerMultipli.h"
#include "sessions/LoginReply.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr const char* kCRLF = "\r\n";
// An MD5 digest in hex: the workstation's form of a password.
constexpr size_t kDigestLength = 32;

// The race for the logged-in mark was lost: another login opened the session meanwhile.
struct EAlreadyLogged {};

const TServerConfig& Config() {
  return *ServerConfig;
}

// A flag of the Users row: null counts as off (a mark that was never set).
bool UserFlag(const TDbQuery& row, std::string_view column) {
  return FlagOf(row, column);
}

TDateTime DateField(const TDbQuery& row, std::string_view column) {
  const TDbValue* v = row.FindField(column);
  return v && !v->IsNull() ? v->AsDateTime() : 0;
}

int32_t IntField(const TDbQuery& row, std::string_view column) {
  const TDbValue* v = row.FindField(column);
  return v ? static_cast<int32_t>(v->AsInteger()) : 0;
}

std::string TextField(const TDbQuery& row, std::string_view column) {
  const TDbValue* v = row.FindField(column);
  return v ? v->AsString() : std::string();
}

bool ExternalRadiusConfigured() {
  return !Trim(Config().ExternalRadiusServer.Hostname).empty();
}

}  // namespace

std::string UserDriveFolderName(const std::string& name, const std::string& lastName,
                                int32_t idUser) {
  std::string raw = name + " " + lastName;
  std::string clean;
  for (char c : raw) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '/' || c == '\\' || c == ':') continue;
    clean += c;
  }
  while (clean.find("..") != std::string::npos) clean = ReplaceAllStr("..", ".", clean);
  // A leading dot would hide the folder (or name "." itself).
  while (!clean.empty() && (clean.front() == '.' || clean.front() == ' ')) clean.erase(0, 1);
  clean = Trim(clean);
  return (clean.empty() ? std::string() : clean + " ") + "ID" + std::to_string(idUser);
}

int TConnectionManager::Login(TLoginRequest& request, std::string& reply) {
  AssertServerLockHeld();
  return TCustomerLogin(*this, request, reply).Run();
}

TCustomerLogin::TCustomerLogin(TConnectionManager& manager, TLoginRequest& request,
                               std::string& reply)
    : manager_(manager), request_(request), reply_(reply) {}

TCustomerLogin::~TCustomerLogin() = default;

int32_t TCustomerLogin::ConnectionLanguage() const {
  if (request_.Kind == kConnectionHotspotLan)
    return CustomersPortalLanguage(CurrentLanguage.load());
  return CurrentLanguage.load();
}

int32_t TCustomerLogin::CustomerLanguage() const {
  return IntField(*user_, "Language");
}

int32_t TCustomerLogin::WorkstationType() const {
  const TDbQuery* ws = request_.WorkstationDS.get();
  return ws && !ws->Eof() ? IntField(*ws, "IDWorkstationType") : 0;
}

std::string TCustomerLogin::ThrottleWorkstationKey() const {
  if (!request_.PeerAddress.empty()) return "peer:" + request_.PeerAddress;
  if (!request_.IP.empty()) return "ip:" + request_.IP;
  const TDbQuery* ws = request_.WorkstationDS.get();
  if (ws && !ws->Eof()) return "pc:" + TextField(*ws, "ComputerName");
  return {};
}

std::string TCustomerLogin::ThrottleLoginKey() const {
  if (request_.IDUser != 0) return "id:" + std::to_string(request_.IDUser);
  return CustomerLoginKey(request_.UserType == 1, request_.Login);
}

void TCustomerLogin::Refuse(int32_t text) {
  reply_ = "ErrorMsg=" + Translate(text);
}

void TCustomerLogin::Append(const std::string& message) {
  reply_ += kCRLF;
  reply_ += "ErrorMsg=" + message;
}

std::string TCustomerLogin::IdentityLines() const {
  auto clean = [](const std::string& v) { return ascii::WithoutLineBreaks(v); };
  return "Name=" + clean(TextField(*user_, "Name")) + kCRLF +
         "LastName=" + clean(TextField(*user_, "LastName")) + kCRLF +
         "IDUser=" + TextField(*user_, "IDUser") + kCRLF +
         "Language=" + std::to_string(CustomerLanguage()) + kCRLF +
         "NavigationMode=" + std::to_string(IntField(*user_, "NavigationMode"));
}

// --- the steps -----------------------------------------------------------------------

int TCustomerLogin::Run() {
  if (!WorkstationChecks()) return -1;
  // Past the workstation checks the login owns the workstation's row, whatever happens.
  struct TRelease {
    TLoginRequest& r;
    ~TRelease() { r.WorkstationDS.reset(); }
  } release{request_};

  // A remote location's login comes with its password already judged and counted by the
  // RADIUS decisions, under the same keys.
  const bool counted = request_.Kind != kConnectionRemoteLocation;
  TLoginThrottle& throttle = manager_.Throttle();
  if (counted && !throttle.Allowed(ThrottleWorkstationKey(), ThrottleLoginKey())) {
    RefuseMissingUser();
    return -1;
  }
  if (!FindUser()) return -1;
  session_ = std::make_unique<TConnectedUser>();
  if (user_->Eof()) {
    RefuseMissingUser();
    if (counted) throttle.Failed(ThrottleWorkstationKey(), ThrottleLoginKey());
    return -1;
  }
  if (counted) throttle.Succeeded(ThrottleWorkstationKey(), ThrottleLoginKey());
  FillSession();
  if (!Checks()) return -1;
  return Open();
}

bool TCustomerLogin::WorkstationChecks() {
  const TDbQuery* ws = request_.WorkstationDS.get();
  const int32_t flags = ws && !ws->Eof() ? IntField(*ws, "InfoFlags") : 0;
  if (flags & kFlagMaintenance) {
    Refuse(331);
    return false;
  }
  if (manager_.Suspended) {
    Refuse(1082);
    return false;
  }
  if (flags & kFlagLockedUntilPaid) {
    Refuse(1077);
    return false;
  }
  return true;
}

bool TCustomerLogin::FindUser() {
  TdmDBCommon& db = *dmDBCommon;
  if (request_.UserType == 2 || request_.UserType == 3) {
    // The road by id alone, for the user of that type only, and only when the caller
    // vouches for it; otherwise it finds nobody.
    user_ = request_.TrustedById ? db.NewQuery("Select * From Users Where IDUser=? And UserType=?",
                                               {request_.IDUser, request_.UserType})
                                 : db.NewQuery("Select * From Users Where 1=0");
    user_->Open();
    return true;
  }
  if (request_.UserType == 1) return FindTicket();
  return FindAccount();
}

bool TCustomerLogin::FindTicket() {
  TdmDBCommon& db = *dmDBCommon;
  ticket_ = true;
  user_ = db.NewQuery("Select * From Users Where UserType=1 and Login =?", {request_.Login});
  user_->Open();
  if (user_->Eof()) return true;
  const int32_t language = ConnectionLanguage();
  const TDbValue& expiration = user_->FieldByName("TicketExpiration");
  if (!expiration.IsNull() && expiration.AsDateTime() >= 1.0 &&
      Date() > DatePart(expiration.AsDateTime())) {
    reply_ = "ErrorMsg=" + TranslateIn(253, language) + ".";
    return false;
  }
  if (Config().AllowSold && !UserFlag(*user_, "Sold")) {
    reply_ = "ErrorMsg=" + TranslateIn(254, language) + ".";
    return false;
  }
  if (IntField(*user_, "NavigationMode") != 1 && DateField(*user_, "FlatStartingDate") < 1.0) {
    // First use: the stored end holds the ticket's duration until now.
    const TDateTime today = Date();
    db.ExecSQL(
        "UPDATE Users Set FlatStartingDate=?, FlatEndDate=? Where IDUser=?",
        {TDbParam::DateTime(today), TDbParam::DateTime(today + DateField(*user_, "FlatEndDate")),
         IntField(*user_, "IDUser")});
    user_->Open();
  }
  return true;
}

bool TCustomerLogin::FindAccount() {
  TdmDBCommon& db = *dmDBCommon;
  std::string where = "(Transfer=? Or Transfer Is Null) And UserType=0 And ";
  TDbParams values = {false};
  if (request_.IDUser == 0) {
    where += "Login=?";
    values.push_back(request_.Login);
    if (request_.Kind != kConnectionRemoteLocation) {
      if (ExternalRadiusConfigured() && request_.Password.size() < kDigestLength)
        where += " And Password=?";
      else
        where += " And PasswordMD5=?";
      values.push_back(request_.Password);
    }
  } else {
    // The smart card carries no secret: only a workstation that announced itself and has
    // its row may take this road.
    const bool trusted =
        request_.AnnouncedWorkstation && request_.WorkstationDS && !request_.WorkstationDS->Eof();
    if (!trusted) where += "1=0 And ";
    where += "IDUser=? And Name=? And LastName=?";
    values.insert(values.end(), {request_.IDUser, request_.Name, request_.LastName});
  }
  user_ = db.NewQuery("Select * From Users Where " + where, values);
  user_->Open();
  // The outside RADIUS server knows logins that have no row here; a remote location's
  // login carries no password to ask it with. Such a login gets a local row, then is
  // looked up again.
  if (user_->Eof() && ExternalRadiusConfigured() && request_.IDUser == 0 &&
      request_.Kind != kConnectionRemoteLocation && !request_.Password.empty() &&
      manager_.SendRadiusLoginRequest(request_.Login, request_.Password) &&
      manager_.CreateRadiusUser(request_.Login, request_.Password)) {
    user_ = db.NewQuery("Select * From Users Where " + where, values);
    user_->Open();
  }
  // A sibling server of the chain may know the customer: his row is imported, then read
  // again here like any other (the lock was let go while the siblings answered).
  if (user_->Eof() && Config().UseMultipleServers && request_.IDUser == 0 &&
      request_.Kind != kConnectionRemoteLocation && !request_.Password.empty()) {
    TGestoreServerMultipli* siblings = GestoreServerMultipli.TryGet();
    if (siblings && siblings->AskLogin(request_.Login, request_.Password)) {
      user_ = db.NewQuery("Select * From Users Where " + where, std::move(values));
      user_->Open();
    }
  }
  return true;
}

void TCustomerLogin::RefuseMissingUser() {
  if (request_.IDUser != 0 || request_.UserType == 2 || request_.UserType == 3) {
    Refuse(37);
    return;
  }
  const int32_t language = ConnectionLanguage();
  if (request_.UserType == 1) {
    auto code = dmDBCommon->NewQuery("Select IDPrepaidRecharge From PrepaidRecharges Where Code=?",
                                     {request_.Login});
    code->Open();
    reply_ = "ErrorMsg=" + TranslateIn(code->Eof() ? 251 : 1537, language);
    return;
  }
  reply_ = "ErrorMsg=" + TranslateIn(149, language);
}

void TCustomerLogin::FillSession() {
  TConnectedUser& s = *session_;
  const TDbQuery& u = *user_;
  s.Login = TextField(u, "Login");
  s.Password = TextField(u, "Password");
  s.IDUser = IntField(u, "IDUser");
  s.IDGroup = IntField(u, "IDGroup");
  s.UserType = IntField(u, "UserType");
  if (ticket_) {
    s.Name.clear();
    s.LastName = TranslateIn(277, ConnectionLanguage()) + " " + s.Login;
    s.CodiceBiglietto = s.Login;
  } else {
    s.Name = TextField(u, "Name");
    s.LastName = TextField(u, "LastName");
    s.CodiceBiglietto.clear();
  }
  s.Address = TextField(u, "Address");
  s.ZIPCODE = TextField(u, "ZIPCODE");
  s.City = TextField(u, "City");
  s.Country = TextField(u, "Country");
  s.Telephone = TextField(u, "Telephone");
  s.Email = TextField(u, "EMail");
  s.Province = TextField(u, "Province");
  s.Balance = u.FieldByName("Balance").AsMoney();
  s.NavigationMode = static_cast<uint8_t>(IntField(u, "NavigationMode"));
  s.AvailableTime = DateField(u, "AvailableTime");
  s.AvailableKB = u.FieldByName("AvailableKB").AsInteger();
  s.FlatStartingDate = DateField(u, "FlatStartingDate");
  s.FlatEndDate = DateField(u, "FlatEndDate");
  s.Language = IntField(u, "Language");

  s.Cost = Money();
  s.BandIndex = 0;
  s.SessionStart = Now();
  s.LastCharge = s.SessionStart;
  s.LastSeen = s.SessionStart;
  s.RechargeMode = request_.RechargeMode;
  s.MACAddress = request_.MAC;
  s.ConncectionType = static_cast<uint8_t>(request_.Kind);
  s.IP = request_.IP;

  // The host octet of a device of the customers' LAN.
  const std::string reference =
      Config().AccessPointMode ? CustomersLanAddress() : Config().IPRouterLANStr;
  const bool gatewayActive = CustomersLanActive();
  const size_t dot = reference.rfind('.');
  s.HostOctet = 0;
  if (gatewayActive && dot != std::string::npos) {
    const std::string prefix = reference.substr(0, dot + 1);
    if (s.IP.starts_with(prefix)) {
      auto n = ascii::ParseInt32(std::string_view(s.IP).substr(prefix.size()));
      s.HostOctet = n && *n >= 0 && *n <= 255 ? static_cast<uint8_t>(*n) : 0;
    }
  }

  const bool wired = request_.Kind == kConnectionWired || request_.Kind == kConnectionSecondLan;
  s.IDWeeklyRatePlan = IntField(u, wired ? "IDWeeklyRatePlan" : "IDWIFIWeeklyRatePlan");
  s.VoIP.IDVoIPWeeklyRatePlan = IntField(u, "IDVoIPWeeklyRatePlan");
  if (WorkstationType() == kWorkstationPC) {
    const TDbQuery& ws = *request_.WorkstationDS;
    if (int32_t plan = IntField(ws, "IDWeeklyRatePlan"); plan > 0) s.IDWeeklyRatePlan = plan;
    if (int32_t group = IntField(ws, "IDGroup"); group > 0) s.IDGroup = group;
  }
  reply_ = "IDUser=" + std::to_string(s.IDUser) + kCRLF;

  const bool portal =
      request_.Kind == kConnectionHotspotLan || request_.Kind == kConnectionRemoteLocation;
  if (portal && !UserFlag(u, "TermsOfUseAccepted") && Config().CaptivePortal.ShowTermsOfUse)
    dmDBCommon->ExecSQL("UPDATE Users Set TermsOfUseAccepted=? Where IDUser=?", {true, s.IDUser});
}

bool TCustomerLogin::Checks() {
  TConnectedUser& s = *session_;
  const TDbQuery& u = *user_;
  const int32_t language = CustomerLanguage();
  const int kind = request_.Kind;
  if (kind == kConnectionHotspotLan && manager_.IndexOfIP(request_.IP) >= 0) {
    reply_ = "ErrorMsg=" + TranslateUserText(71, language);
    return false;
  }
  if ((kind == kConnectionHotspotLan || kind == kConnectionRemoteLocation) &&
      !UserFlag(u, "WIFIAccess")) {
    Append(TranslateUserText(31, language));
    return false;
  }
  if (kind == kConnectionWired && s.NavigationMode == 2) {
    Append(TranslateIn(333, language));
    return false;
  }
  if (UserFlag(u, "Disabled")) {
    Append(TranslateIn(298, language));
    return false;
  }
  if (UserFlag(u, "AccountWithExpiration") && Now() >= DateField(u, "AccountExpiration")) {
    Append(TranslateIn(332, language));
    return false;
  }
  if (UserFlag(u, "Logged") || manager_.IndexOfUser(s.IDUser) >= 0) {
    Append(TranslateIn(150, language));
    return false;
  }
  GetCurrentRate(s.IDWeeklyRatePlan, s.Rate);
  if (s.Rate.IDRate < 0) {
    Append(TranslateIn(151, language) + ".");
    return false;
  }
  if (Config().UsaVoip && GetCurrentVoIPRate(s.VoIP.IDVoIPWeeklyRatePlan) < 0) {
    Append(TranslateIn(1046, language) + ".");
    return false;
  }
  group_ = dmDBCommon->NewQuery("Select * From Groups Where IDGroup=?", {s.IDGroup});
  group_->Open();
  if (group_->Eof()) {
    Append(TranslateIn(152, language) + ".");
    return false;
  }
  if (!CreditCheck()) return false;
  if (!GroupRules()) return false;
  return true;
}

bool TCustomerLogin::CreditCheck() {
  const TConnectedUser& s = *session_;
  const TDbQuery& u = *user_;
  const int32_t language = CustomerLanguage();
  if (WorkstationType() == kWorkstationPhone) return true;
  const std::string flagsLine = "Infoflags=" + std::to_string(s.InfoFlags);
  auto flatPeriod = [&]() {
    const TDateTime now = Now();
    if (s.FlatStartingDate <= now && now <= s.FlatEndDate) return true;
    const std::string message = now < s.FlatStartingDate
                                    ? TranslateWith(329, DateToStr(s.FlatStartingDate))
                                    : TranslateWith(330, DateToStr(s.FlatEndDate));
    reply_ =
        IdentityLines() + kCRLF + "ErrorMsg=" + message + kCRLF + "CreditoEsaurito=TRUE" + kCRLF;
    return false;
  };
  auto subscription = [&]() {
    if (IntField(u, "IDCurrentSubscription") == 0 || !UserFlag(u, "SubscriptionWithExpiration"))
      return true;
    return flatPeriod();
  };
  switch (s.NavigationMode) {
    case 0:
    case 5:
      return true;
    case 1: {
      if (s.RechargeMode) return true;
      const Money balance = s.Balance;
      bool enough;
      if (s.Rate.TypeBySteps && !s.Rate.Steps.empty())
        enough = balance >= s.Rate.Steps.front().Cost;
      else
        enough = balance > Money::FromCents(1) + s.Rate.ConnectionCharge;
      if (enough) return true;
      reply_ = "ErrorMsg=" + TranslateIn(153, language) + kCRLF + IdentityLines() + kCRLF +
               "CreditoEsaurito=TRUE" + kCRLF + flagsLine + kCRLF +
               "Balance=" + TextField(u, "Balance") + kCRLF;
      return false;
    }
    case 4:
      if (s.AvailableTime > 100.0 / kMillisecondsPerDay) return subscription();
      reply_ = IdentityLines() + kCRLF + "CreditoEsaurito=TRUE" + kCRLF + flagsLine + kCRLF +
               "ErrorMsg=" + TranslateIn(327, language) + "." + kCRLF;
      return false;
    case 2:
      if (s.AvailableKB > 0) return subscription();
      reply_ = IdentityLines() + kCRLF + "ErrorMsg=" + TranslateIn(328, language) + kCRLF +
               "CreditoEsaurito=TRUE" + kCRLF + flagsLine + kCRLF;
      return false;
    case 3:
      return flatPeriod();
    default:
      return true;
  }
}

bool TCustomerLogin::GroupRules() {
  const TDbQuery& g = *group_;
  const int32_t language = CustomerLanguage();
  if (WorkstationType() == kWorkstationPhone) return true;
  if (request_.IDUser != 0 && request_.UserType != 2 && request_.UserType != 3) {
    if (FlagOf(g, "UseSmartCardAuth")) return true;
    reply_ = IdentityLines() + kCRLF + "ErrorMsg=" + TranslateIn(1197, language) + kCRLF;
    return false;
  }
  if (request_.IDUser != 0) return true;  // a temporary user by id
  if (!FlagOf(g, "UseLoginPasswordAuth")) {
    reply_ = IdentityLines() + kCRLF + "ErrorMsg=" + TranslateIn(1196, language) + kCRLF;
    return false;
  }
  const bool macBound = request_.Kind == kConnectionRemoteLocation ||
                        (request_.Kind == kConnectionHotspotLan && Config().AccessPointMode);
  if (macBound && FlagOf(g, "LoginPasswordFromMACCADDRESS")) {
    const std::string stored = ascii::UpperCase(Trim(TextField(*user_, "MACAddress")));
    if (!Trim(ReplaceAllStr("-", "", stored)).empty() && stored != request_.MAC) {
      reply_ = IdentityLines() + kCRLF +
               "ErrorMsg=" + TranslateInWith(1198, language, request_.MAC) + kCRLF;
      return false;
    }
  }
  return true;
}

// --- opening ---------------------------------------------------------------------------

int TCustomerLogin::Open() {
  try {
    OpenInTransaction();
  } catch (const EAlreadyLogged&) {
    Append(TranslateIn(150, CustomerLanguage()));
    return -1;
  } catch (const std::exception& e) {
    LogQuietly(std::string("Error in user login ! ") + e.what());
    reply_ += kCRLF;
    reply_ += "ErrorMsg=Error in user login ";
    return -1;
  }
  const int index = manager_.Add(std::move(session_));
  AfterOpening();
  return index;
}

void TCustomerLogin::OpenInTransaction() {
  TdmDBCommon& db = *dmDBCommon;
  TConnectedUser& s = *session_;
  TDbTransaction transaction(db.Connection());

  // The logged-in mark goes only onto a row that does not carry it: of two logins racing
  // for one customer, the second changes nothing and gives way.
  std::string set = "Logged=?";
  TDbParams values = {true};
  const bool macBound = request_.Kind == kConnectionRemoteLocation ||
                        (request_.Kind == kConnectionHotspotLan && Config().AccessPointMode);
  if (macBound) {
    set += ", MACAddress=?";
    values.push_back(request_.MAC);
  }
  values.insert(values.end(), {s.IDUser, false});
  const std::string mark =
      "UPDATE Users Set " + set + " Where IDUser=? And (Logged=? Or Logged Is Null)";
  int64_t changed;
  try {
    changed = db.Connection().Execute(mark, values);
  } catch (const std::exception& e) {
    LogQuietly("ExecSql error : " + mark + "- " + ExceptionClassName(e) + ":" + e.what());
    throw;
  }
  if (changed == 0) throw EAlreadyLogged{};

  TDbRecord row;
  row.Set("IDUser", s.IDUser);
  row.Set("StartDate", TDbValue::FromDateTime(s.SessionStart));
  if (!request_.MAC.empty()) row.Set("MacAddress", request_.MAC);
  const TDbQuery* ws = request_.WorkstationDS.get();
  const bool hasRow = ws && !ws->Eof();
  if (request_.Kind == kConnectionHotspotLan || request_.Kind == kConnectionRemoteLocation)
    row.Set("Host", request_.IP);
  else if (hasRow)
    row.Set("Host", TextField(*ws, "ComputerName"));
  row.Set("SessionType", request_.Kind);
  SetFieldBool(row, "OpenedSession", true);
  s.IDSession = static_cast<int32_t>(db.InsertRecord("Sessions", row));

  if (request_.Kind != kConnectionWired && s.Traffic()) {
    auto ports = db.NewQuery("Select * From EnabledPorts Where IDGroup=?", {s.IDGroup});
    ports->Open();
    s.Traffic()->LoadFirewall(*group_, *ports, s.RechargeMode, s.IDUser);
    s.Traffic()->LoadBandSettings(*group_);
  }

  reply_ = TLoginReply(*user_, *group_, s, ws).Build() + kCRLF +
           "IDSession=" + std::to_string(s.IDSession);
  BindWorkstation();
  if (WorkstationType() != kWorkstationPhone) FirstCharge();
  if (request_.Kind == kConnectionRemoteLocation && request_.onRadiusAccept)
    request_.onRadiusAccept(s);
  transaction.Commit();
}

void TCustomerLogin::BindWorkstation() {
  TdmDBCommon& db = *dmDBCommon;
  TConnectedUser& s = *session_;
  const TDbQuery* ws = request_.WorkstationDS.get();
  if (!ws || ws->Eof()) {
    TRecordPostazione record;
    record.ComputerName = request_.IP;
    record.MacAddress = request_.MAC;
    record.IP = request_.IP;
    record.IDWorkstationType = kWorkstationPC;
    record.ConncectionType = request_.Kind;
    record.InfoFlags = kFlagSessionOpen;
    record.IDUser = s.IDUser;
    record.IDSession = s.IDSession;
    int64_t added = GestorePostazioni.Exists() ? GestorePostazioni->AddWorkstation(record) : 0;
    if (added <= 0) throw std::runtime_error("the device's Workstations row could not be added");
    s.IDWorkstation = static_cast<int32_t>(added);
    s.IDWorkstationType = kWorkstationPC;
    s.InfoFlags = kFlagSessionOpen;
    return;
  }
  s.IDWorkstation = IntField(*ws, "IDWorkstation");
  s.IDWorkstationType = IntField(*ws, "IDWorkstationType");
  s.InfoFlags = IntField(*ws, "InfoFlags") | kFlagSessionOpen;
  s.PublicHostName = TextField(*ws, "PublicHostName");
  s.ComputerName = TextField(*ws, "ComputerName");
  s.SIPRegistrationExpiration = DateField(*ws, "SIPRegistrationExpiration");
  db.ExecSQL(
      "UPDATE Workstations Set InfoFlags=?, IDUser=?, IDSession=?, ConncectionType=?, IP=? "
      "Where IDWorkstation=?",
      {s.InfoFlags, s.IDUser, s.IDSession, request_.Kind, request_.IP, s.IDWorkstation});
}

// Only the modes charged in money pay the first amount: post-paid and prepaid credit.
void TCustomerLogin::FirstCharge() {
  TConnectedUser& s = *session_;
  if (s.RechargeMode || (s.NavigationMode != 0 && s.NavigationMode != 1)) return;
  Money amount;
  if (s.Rate.TypeBySteps && !s.Rate.Steps.empty()) {
    amount = s.Rate.Steps.front().Cost;
    s.BandIndex = 0;
  } else if (s.Rate.ConnectionCharge > Money() &&
             (s.IDWorkstationType == kWorkstationPC || s.IDWorkstationType == kWorkstationKiosk)) {
    amount = s.Rate.ConnectionCharge;
  } else {
    return;
  }
  // Inside the opening's transaction: the row learns its running cost with the debit.
  s.Cost = Money();
  s.DebitBalance(amount);
}

void TCustomerLogin::AfterOpening() {
  const TDbQuery& u = *user_;
  const int32_t idUser = IntField(u, "IDUser");
  try {
    const std::string note = TextField(u, "Note");
    if (!note.empty()) NotifyConsoles(kNotifyUserNote, idUser, note);
    if (IntField(u, "NavigationMode") == 0 && u.FieldByName("Balance").AsMoney() < Money())
      NotifyConsoles(kNotifyNegativeBalance, idUser, "");
  } catch (const std::exception& e) {
    LogQuietly(std::string("Login notice : ") + e.what());
  }
  CreateUserDrive();
  // The device may be logged in by its MAC again: he has logged in himself.
  manager_.AutoMACDisabled().Remove(TextField(u, "MACAddress"));
  if (!request_.MAC.empty()) manager_.AutoMACDisabled().Remove(request_.MAC);
}

void TCustomerLogin::CreateUserDrive() {
  const TDbQuery* ws = request_.WorkstationDS.get();
  if (!ws || ws->Eof()) return;
  const int32_t kind = IntField(*ws, "ConncectionType");
  if ((kind != kConnectionWired && kind != kConnectionSecondLan) ||
      (IntField(*ws, "InfoFlags") & kFlagWindowsClient) || Config().LocalUserDrive)
    return;
  try {
    const std::string base =
        ServerPathTranslator().Translate(Config().GetUserDriveFolderPath() + "\\User Drives");
    const TDbQuery& u = *user_;
    std::filesystem::path folder =
        std::filesystem::path(base) /
        UserDriveFolderName(TextField(u, "Name"), TextField(u, "LastName"), IntField(u, "IDUser"));
    std::error_code ignored;
    std::filesystem::create_directory(folder, ignored);
  } catch (const std::exception&) {
    // No user drive folder: the session works without it.
  }
}

}  // namespace qw
