#include "sessions/WorkstationSessionMessages.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/FileUtils.h"
#include "CommonQuaywise/Folders.h"
#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/CrashHandler.h"
#include "platform/NetworkInfo.h"
#include "sessions/Cache.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GatewayLinks.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/RateQuota.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr const char* kCRLF = "\r\n";
// The least client versions this server speaks with.
constexpr const char* kMinWindowsClient = "403";
constexpr const char* kMinOtherClient = "402";
constexpr const char* kPrintMonitorVersion = "401";
constexpr int32_t kMinKind4Version = 401;
constexpr int32_t kConsoleVersion = 429;
// Saved registry keys of one logout: more than this is no workstation's doing.
constexpr int32_t kMaxSavedKeys = 10000;

bool IsTrue(const TEnStringList& v, std::string_view name) {
  return ascii::UpperCase(v.StringValue(name, true, "")) == "TRUE";
}

std::string Value(const TEnStringList& v, std::string_view name) {
  return v.StringValue(name, true, "");
}

// A trimmed number; def when empty or not a number.
int32_t Number(const TEnStringList& v, std::string_view name, int32_t def = 0) {
  auto n = ascii::ParseInt32(ascii::Trim(Value(v, name)));
  return n ? *n : def;
}

void LogOnce(const std::string& text) {
  if (TConnectionManager* manager = ConnectionManager.TryGet()) manager->NoticeOnce(text);
}

TDbParam NowValue() {
  return TDbParam::DateTime(Now());
}

std::unique_ptr<TDbQuery> WorkstationByName(const std::string& host) {
  return GestorePostazioni->FindByComputerName(host, 0, true);
}

// --- hello (13) ---------------------------------------------------------------------

constexpr const char* kRefusedHello = "ErrorMsg=Error in command executing !";

// The rows hellos add (a new workstation's, a new console's), counted per peer address
// and over all addresses within a minute, so that hellos of ever new names add a few
// rows a minute at most. A limit of 0 or less counts nothing.
std::shared_ptr<TRateQuota> NewHelloRows() {
  int32_t perAddress = 4, perMinute = 60;
  if (TServerConfig* config = ServerConfig.TryGet()) {
    perAddress = config->NewClientRowsPerAddress;
    perMinute = config->NewClientRowsPerMinute;
  }
  constexpr std::chrono::seconds kMinute{60};
  return std::make_shared<TRateQuota>(std::vector<TRateQuota::TCounter>{
      {perAddress, kMinute, 4096, "new clients a minute from there (NewClientRowsPerAddress)"},
      {perMinute, kMinute, 1, "new clients a minute (NewClientRowsPerMinute)"}});
}

// A refused hello records nothing, gets the failed command's answer and is logged once per
// peer address and burst.
void RefuseHello(TMessageContext& ctx, const std::string& why) {
  if (TSocketInfo* info = ctx.Info()) {
    info->Kind = kClientUnannounced;
    info->HostName.clear();
    info->BoundID = 0;
  }
  TCommandTransport& transport = ctx.Server.Transport();
  transport.NoteBurst(
      "Hellos refused from " + transport.PeerAddress(ctx.Connection) + " (" + why + ")",
      "Hello from " + transport.PeerText(ctx.Connection) + " refused: " + why);
  ctx.SendReply(kRefusedHello);
}

// True when a row may be added for this hello; else the hello is refused.
bool TakeNewRow(TMessageContext& ctx, TRateQuota& rows) {
  // The second counter has one key: all addresses.
  const std::string why = rows.Take({ctx.Server.PeerAddress(ctx.Connection), "*"});
  if (why.empty()) return true;
  RefuseHello(ctx, why);
  return false;
}

// The hotspot customers' network, when the customers' LAN address sits on a network of
// its own (not one the shop's wired machines share).
std::optional<TLocalNetwork> CustomersOwnNetwork(const std::vector<TLocalNetwork>& networks) {
  if (!CustomersLanActive()) return std::nullopt;
  const std::optional<uint32_t> lan = ParseDottedIPv4(CustomersLanAddress());
  if (!lan) return std::nullopt;
  auto customers = std::find_if(networks.begin(), networks.end(),
                                [&](const TLocalNetwork& n) { return n.address == *lan; });
  if (customers == networks.end()) return std::nullopt;
  for (const TLocalNetwork& n : networks)
    if (n.adapter != customers->adapter && n.Contains(customers->address)) return std::nullopt;
  return *customers;
}

// The operator list holds the logins and passwords that unlock the PCs and open the
// consoles: it goes to a workstation of the shop's own networks only, never to one of the
// hotspot customers' network, and not at all when the shop turned it off.
bool GetsOperatorList(int32_t kind, const std::string& address) {
  if (kind != kClientWorkstation) return false;
  const TServerConfig* config = ServerConfig.TryGet();
  if (config && !config->OperatorListToWorkstations) return false;
  const std::optional<uint32_t> peer = ParseDottedIPv4(address);
  if (!peer) return false;
  if (IsLoopbackIPv4(address)) return true;
  const std::vector<TLocalNetwork> networks = LocalNetworks();
  if (std::optional<TLocalNetwork> customers = CustomersOwnNetwork(networks);
      customers && customers->Contains(*peer))
    return false;
  return std::any_of(networks.begin(), networks.end(),
                     [&](const TLocalNetwork& n) { return n.Contains(*peer); });
}

// The client configuration block ends the hello reply of the kinds that get it.
void AppendClientConfiguration(TMessageContext& ctx, std::string& reply, int32_t kind) {
  const TCache* cache = Cache.TryGet();
  if (!cache) return;
  const bool operators = GetsOperatorList(kind, ctx.Server.PeerAddress(ctx.Connection));
  reply += "\r\n" + cache->Text(operators);
}

// The address of another live connection that holds the workstation, when it comes from
// another peer than this one; empty otherwise. A name is no proof: the PC that holds its
// name keeps it for as long as its connection lives (the same PC may reconnect).
std::string ConnectedElsewhere(TMessageContext& ctx, int32_t idWorkstation) {
  const TConnectionId holder = ctx.Server.FindWorkstationSocket(idWorkstation);
  if (holder == 0 || holder == ctx.Connection) return {};
  const std::string there = ctx.Server.PeerAddress(holder);
  return there == ctx.Server.PeerAddress(ctx.Connection) ? std::string() : there;
}

// The reply; nothing when the hello was refused (and answered).
std::optional<std::string> WorkstationHello(TMessageContext& ctx, const std::string& host,
                                            TRateQuota& rows) {
  TdmDBCommon& db = *dmDBCommon;
  const TEnStringList& v = ctx.Values;
  const bool windows = IsTrue(v, "WINDOWS");
  auto row = WorkstationByName(host);
  if (!row->Active()) row->Open();
  if (row->Eof()) {
    if (!TakeNewRow(ctx, rows)) return std::nullopt;
    GestorePostazioni->RemoveUnusedRows(Now() - TGestorePostazioni::kUnusedRowDays);
    TRecordPostazione record;
    record.ComputerName = host;
    record.IDWorkstationType = kWorkstationPC;
    record.InfoFlags = windows ? kFlagWindowsClient : 0;
    GestorePostazioni->AddWorkstation(record);
    row = WorkstationByName(host);
    if (!row->Active()) row->Open();
    if (row->Eof()) throw std::runtime_error("the workstation " + host + " could not be added");
  }
  const int32_t id = static_cast<int32_t>(row->FieldByName("IDWorkstation").AsInteger());
  if (const std::string other = ConnectedElsewhere(ctx, id); !other.empty()) {
    RefuseHello(ctx, "the workstation " + host + " is connected from " + other);
    return std::nullopt;
  }
  int32_t flags =
      static_cast<int32_t>(row->FieldByName("InfoFlags").AsInteger()) & ~kFlagWindowsClient;
  if (TSocketInfo* info = ctx.Info()) {
    info->Kind = kClientWorkstation;
    info->HostName = host;
  }
  ctx.Server.BindID(ctx.Connection, id, kClientWorkstation);
  const bool updated = IsTrue(v, "UPDATED");
  if (updated)
    ctx.Server.SendToManager("TipoMessaggio=244\r\nModuleType=1\r\nID=" + std::to_string(id), -1,
                             -1);
  flags |= kFlagOnline | (windows ? kFlagWindowsClient : 0);
  std::string error =
      CheckClientVersion(kClientWorkstation, Value(v, "Versione"), windows, updated);
  if (error.empty() && (flags & kFlagMaintenance)) error = "ErrorMsg=" + Translate(310);
  if (!error.empty()) return error;

  db.ExecSQL("UPDATE Workstations Set LastIamAliveSent=?, InfoFlags=? Where IDWorkstation=?",
             {NowValue(), flags, id});
  GestorePostazioni->RemovePhoneRowOfHost(host);
  if (ascii::UpperCase(Value(v, "POSTLOGIN")) == "FALSE")
    ctx.Server.NotifyManagers(kSectionWorkstations);
  const bool kiosk = row->FieldByName("IDWorkstationType").AsInteger() == kWorkstationKiosk;
  std::string reply = "IDWorkstation=" + std::to_string(id) + kCRLF +
                      ascii::UpperCase(std::string("Kiosk=") + (kiosk ? "True" : "False") + kCRLF +
                                       "Infoflags=" + std::to_string(flags));
  if (!Trim(ServerConfig->ExternalRadiusServer.Hostname).empty())
    reply += "\r\nUseExternalRadius=True";
  return reply;
}

std::optional<std::string> ConsoleHello(TMessageContext& ctx, const std::string& host,
                                        TRateQuota& rows) {
  TdmDBCommon& db = *dmDBCommon;
  const TEnStringList& v = ctx.Values;
  // The data folder is never shared on this system: the consoles reach the database
  // through its server.
  if (db.Settings().DBType == kDbEmbedded && Value(v, "IP") != FirstAdapterIPv4())
    LogOnce("Sharing the data folder with remote consoles is not done on this system");

  auto row = db.NewQuery("Select * From Managers Where IDManager=?", {Number(v, "IDManager", -1)});
  row->Open();
  if (row->Eof()) {
    row = db.NewQuery("Select * From Managers Where MacAddress=?", {Value(v, "MacAddress")});
    row->Open();
  }
  int64_t idManager;
  if (!row->Eof()) {
    idManager = row->FieldByName("IDManager").AsInteger();
  } else {
    if (!TakeNewRow(ctx, rows)) return std::nullopt;
    TDbRecord r;
    r.Set("HostName", host);
    r.Set("MacAddress", Value(v, "MacAddress"));
    idManager = db.InsertRecord("Managers", r);
  }
  const std::vector<TAdapterFacts> adapters = ListAdapters();
  std::string reply = "IDManager=" + std::to_string(idManager) +
                      "\r\nServerPublicIPAddress=" + GetPublicIPAddress() +
                      "\r\nServerMainLocalIP=" + FirstAdapterIP(adapters) +
                      "\r\nServerDefaultGateway=" + FirstAdapterGateway(adapters) +
                      "\r\nStartDir=" + GetProgramFolder() +
                      "\r\nNICCount=" + std::to_string(adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    const std::string n = std::to_string(i);
    const TAdapterFacts& a = adapters[i];
    reply += "\r\nNIC.StrIP." + n + "=" + a.ip + "\r\nNIC.StrMac." + n + "=" + a.mac +
             "\r\nNIC.Subnet." + n + "=" + a.mask + "\r\nNIC.Gateway." + n + "=" + a.gateway +
             "\r\nNIC.Description." + n + "=" + ascii::WithoutLineBreaks(a.description);
  }
  std::vector<std::string> themes;
  ListSubfolders(GetThemesFolder(), themes);
  reply += "\r\nThemesCount=" + std::to_string(themes.size());
  for (size_t i = 0; i < themes.size(); ++i)
    reply += "\r\nTheme." + std::to_string(i) + "=" + ascii::WithoutLineBreaks(themes[i]);
  reply += "\r\n" + ctx.Server.GetStatusBlock();
  // The operator lines carry the passwords PCs unlock with: a console logs its operator in
  // at the server instead, so it is told of none, as print monitors and routers are.
  if (TGestoreOperatoriServer* operators = GestoreOperatoriServer.TryGet()) {
    operators->LoadOperators();
    operators->BuildOperatorsText();
  }
  reply += "\r\nOperatoriCount=0";
  reply += "\r\nCurrentWindowsUser=" + ServerConfig->WindowsUserAccount + kCRLF;
  return reply;
}

void Hello(TMessageContext& ctx, TRateQuota& rows) {
  const TEnStringList& v = ctx.Values;
  const std::string host = ExtractParenthesized(Value(v, "HostName"));
  auto kindValue = ascii::ParseInt32(ascii::Trim(Value(v, "TipoClient")));
  if (!kindValue) {
    ctx.SendReply("ErrorMsg=" + Translate(211));
    return;
  }
  // A computer's name is short; a longer one would only fill the tables.
  if (host.size() > kMaxClientHostName || Value(v, "MacAddress").size() > kMaxClientHostName) {
    RefuseHello(ctx, "host name or MAC address longer than " + std::to_string(kMaxClientHostName) +
                         " characters");
    return;
  }
  const int32_t kind = *kindValue;
  const std::string version = Value(v, "Versione");
  std::string reply;
  if (kind == kClientWorkstation) {
    std::optional<std::string> answer = WorkstationHello(ctx, host, rows);
    if (!answer) return;
    reply = std::move(*answer);
  } else if (kind == kClientPrintMonitor || kind == kClientOther) {
    if (TSocketInfo* info = ctx.Info()) {
      info->Kind = kind;
      info->HostName = host;
    }
    reply = CheckClientVersion(kind, version, false, false);
  } else if (kind == kClientConsole) {
    reply = CheckClientVersion(kind, version, false, false);
    if (reply.empty()) {
      std::optional<std::string> answer = ConsoleHello(ctx, host, rows);
      if (!answer) return;
      reply = std::move(*answer);
    }
  }
  if (reply.find("ErrorMsg=") == std::string::npos && kind != kClientConsole) {
    if (kind == kClientWorkstation || kind == kClientPrintMonitor || kind == kClientOther)
      AppendClientConfiguration(ctx, reply, kind);
    else
      reply += "ErrorMsg=" + Translate(35) + ".";
  }
  ctx.SendReply(reply);
  ctx.Server.NotifyManagers(kSectionClientsAndServers);
}

// --- alive (23, 47) and offline (59) ---------------------------------------------------

void Alive(TMessageContext& ctx) {
  const TEnStringList& v = ctx.Values;
  AppendCrashExtraInfo(ctx.Body);
  const int32_t kind = Number(v, "TipoClient", -1);
  const std::string host = ExtractParenthesized(Value(v, "HostName"));
  if (kind == kClientWorkstation) {
    auto row = WorkstationByName(host);
    if (!row->Active() || row->Eof()) return;
    const int32_t id = static_cast<int32_t>(row->FieldByName("IDWorkstation").AsInteger());
    if (!ConnectedElsewhere(ctx, id).empty()) return;  // the PC's own connection holds it
    ctx.Server.BindID(ctx.Connection, id, kClientWorkstation);
    const int32_t old = static_cast<int32_t>(row->FieldByName("InfoFlags").AsInteger());
    const int32_t flags =
        (old & ~kFlagWindowsClient) | (IsTrue(v, "WINDOWS") ? kFlagWindowsClient : 0);
    dmDBCommon->ExecSQL(
        "UPDATE Workstations Set LastIamAliveSent=?, InfoFlags=? Where IDWorkstation=?",
        {NowValue(), flags, id});
    if (flags != old) ctx.Server.NotifyManagers(kSectionsWorkstationFlags);
  } else if (kind == kClientConsole) {
    ctx.Server.NotifyManagers(kSectionClientsAndServers);
  }
}

void MainConnectionCheck(TMessageContext& ctx) {
  try {
    const TEnStringList& v = ctx.Values;
    const int32_t kind = Number(v, "TipoClient", -1);
    if (kind == kClientWorkstation) {
      auto row = WorkstationByName(Value(v, "HostName"));
      if (!row->Active() || row->Eof()) return;
      const int32_t id = static_cast<int32_t>(row->FieldByName("IDWorkstation").AsInteger());
      ctx.SendReply(ctx.Server.FindWorkstationSocket(id) ? "OK" : "Main socket disconnected");
      dmDBCommon->ExecSQL("UPDATE Workstations Set LastIamAliveSent=? Where IDWorkstation=?",
                          {NowValue(), id});
    } else if (kind == kClientConsole) {
      ctx.SendReply("OK");
      dmDBCommon->ExecSQL("UPDATE Managers Set LastIamAliveSent=? Where IDManager=?",
                          {NowValue(), Number(v, "IDManager", -1)});
    }
  } catch (const std::exception&) {
    // A client's second connection asking: nothing to tell anyone.
  }
}

void GoingOffline(TMessageContext& ctx) {
  auto row = WorkstationByName(Value(ctx.Values, "HostName"));
  if (!row->Active() || row->Eof()) return;
  const int64_t type = row->FieldByName("IDWorkstationType").AsInteger();
  if (type != kWorkstationPC && type != kWorkstationKiosk) return;
  dmDBCommon->ExecSQL(
      "UPDATE Workstations Set InfoFlags=(COALESCE(InfoFlags,0) & 65534) Where IDWorkstation=?",
      {row->FieldByName("IDWorkstation").AsInteger()});
  ctx.Server.NotifyManagers(kSectionsWorkstationFlags);
}

// --- the customer's session (10, 11, 12) ------------------------------------------------

// A kiosk PC's temporary user; 0 when it could not be added.
int32_t CreateKioskUser(const TDbQuery& kiosk) {
  try {
    TDbRecord r;
    r.Set("UserType", 3);
    r.Set("Name", std::string());
    r.Set("LastName", std::string("Kiosk User"));
    r.Set("NavigationMode", 5);
    r.Set("IDDocumentType", 1);
    SetFieldBool(r, "WIFIAccess", false);
    SetFieldBool(r, "DisableWIFIPostPaid", true);
    SetFieldBool(r, "Disabled", false);
    SetFieldBool(r, "Logged", false);
    SetFieldBool(r, "Transfer", false);
    r.Set("IDWeeklyRatePlan", 0);
    r.Set("IDVoIPWeeklyRatePlan", 0);
    r.Set("IDWIFIWeeklyRatePlan", 0);
    r.Set("IDGroup", kiosk.FieldByName("IDKioskGroup").AsInteger());
    r.Set("Balance", Money());
    r.Set("Language", CurrentLanguage.load());
    return static_cast<int32_t>(dmDBCommon->InsertRecord("Users", r));
  } catch (const std::exception& e) {
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[CreateKioskUser]");
    return 0;
  }
}

// A kiosk PC hands out free temporary users: only the kiosk itself may ask, that is a
// connection from the address of its row (or, without one, of its computer name, as far as
// it is known: the kiosk's hello has it looked up, and nothing waits for it here).
bool IsKioskAddress(const TDbQuery& kiosk, const std::string& peer) {
  std::string address = Trim(kiosk.FieldByName("IP").AsString());
  if (address.empty()) {
    address = GestorePostazioni->Network()
                  .KnownHostIP(kiosk.FieldByName("ComputerName").AsString())
                  .value_or(std::string());
  }
  if (!address.empty() && address == peer) return true;
  LogQuietly("Kiosk user refused: " + peer + " is not the address of the kiosk " +
                 kiosk.FieldByName("ComputerName").AsString(),
             kLogNotice);
  return false;
}

void CustomerLoginRequest(TMessageContext& ctx) {
  const TEnStringList& v = ctx.Values;
  TConnectionManager& manager = *ConnectionManager;
  TLoginRequest request;
  request.IDUser = Trim(Value(v, "IDUser")).empty() ? 0 : Number(v, "IDUser");
  request.UserType = Number(v, "UserType");
  request.IP = Value(v, "IP");
  request.PeerAddress = ctx.Server.PeerAddress(ctx.Connection);
  const TSocketInfo* info = ctx.Info();
  const int32_t bound = info && info->Kind == kClientWorkstation ? info->BoundID : 0;

  if (Trim(Value(v, "TipoClient")) != "1") {
    request.Kind = kConnectionHotspotLan;
  } else {
    const std::string lan = CustomersLanAddress();
    const bool active = CustomersLanActive();
    const size_t dot = lan.rfind('.');
    const bool secondLan = active && dot != std::string::npos &&
                           request.IP.starts_with(lan.substr(0, dot + 1)) && request.IP != lan;
    request.Kind = secondLan ? kConnectionSecondLan : kConnectionWired;
    auto row = WorkstationByName(ExtractParenthesized(Value(v, "HostName")));
    if (!row->Active()) row->Open();
    // A workstation speaks for its own row only: the one its hello bound to the connection.
    if (bound > 0 && (row->Eof() || row->FieldByName("IDWorkstation").AsInteger() != bound)) {
      row = GestorePostazioni->FindByID(bound, true);
    }
    const bool ownRow = bound > 0 && !row->Eof();
    request.AnnouncedWorkstation = ownRow;
    if (ownRow && row->FieldByName("IDWorkstationType").AsInteger() == kWorkstationKiosk &&
        IsKioskAddress(*row, request.PeerAddress)) {
      request.IP = request.PeerAddress;  // the kiosk's row keeps its true address
      request.IDUser = CreateKioskUser(*row);
      request.UserType = 3;
      request.TrustedById = request.IDUser > 0;
    } else if (request.UserType == 3) {
      request.TrustedById = false;  // only a kiosk PC's own temporary user
    }
    request.WorkstationDS = std::move(row);
  }
  if (request.UserType == 2)
    request.TrustedById =
        IsTrue(v, "ForcedLogin") && manager.TakeForcedLoginOrder(bound, request.IDUser);
  request.Login = Trim(Value(v, "Login"));
  request.Password = Trim(Value(v, "Password"));
  request.Name = Trim(Value(v, "Name"));
  request.LastName = Trim(Value(v, "LastName"));
  request.RechargeMode = IsTrue(v, "RechargeMode");

  std::string reply;
  const int index = manager.Login(request, reply);
  if (index >= 0) {
    const TConnectedUser& session = manager.Session(index);
    ctx.Server.NoteSessionHolder(session.IDWorkstation, session.IDSession, request.PeerAddress);
  }
  ctx.SendReply(reply);
  if (Value(v, "ForcedLogin") == "TRUE") {
    std::string result =
        index >= 0 ? "IDUser=" + std::to_string(manager.Session(index).IDUser) : reply;
    ctx.Server.SendForcedLoginResult(Number(v, "IDWorkstation"), Number(v, "IDManager"), result);
  }
  ctx.Server.NotifyManagers(kSectionsSession);
}

void CustomerLogout(TMessageContext& ctx) {
  const TEnStringList& v = ctx.Values;
  TdmDBCommon& db = *dmDBCommon;
  const int32_t idUser = Number(v, "IDUser");
  std::string reply;
  ConnectionManager->LogoutFromWorkstation(idUser, reply);

  const int32_t count = std::min(Number(v, "ChiaviAggiornateCount"), kMaxSavedKeys);
  for (int32_t i = 1; i <= count; ++i) {
    const std::string key = "ChiaveAggiornata" + std::to_string(i);
    auto registryKey = ascii::ParseInt32(ascii::Trim(Value(v, key + ".IDUserRegistryKey")));
    if (!registryKey) continue;
    db.ExecSQL(
        "UPDATE UserRegistryKeysValues Set KeyDataValue=? Where IDUser=? And IDUserRegistryKey=?",
        {Value(v, key + ".KeyDataValue"), idUser, *registryKey});
  }
  std::vector<std::string> set;
  TDbParams values;
  if (!Value(v, "ClearChoiceDriveUser").empty())
    if (auto n = ascii::ParseInt32(ascii::Trim(Value(v, "ClearChoiceDriveUser")))) {
      set.push_back("ClearChoiceDriveUser=?");
      values.push_back(*n);
    }
  if (IsTrue(v, "TermsOfUseAccepted")) {
    set.push_back("TermsOfUseAccepted=?");
    values.push_back(true);
  }
  if (!set.empty()) {
    std::string sql = "UPDATE Users Set ";
    for (size_t i = 0; i < set.size(); ++i) sql += (i ? ", " : "") + set[i];
    values.push_back(idUser);
    db.ExecSQL(sql + " Where IDUser=?", values);
  }
  ctx.SendReply(reply);
  ctx.Server.NotifyManagers(kSectionsSession);
}

void CreditRequest(TMessageContext& ctx) {
  try {
    const int32_t idUser = Number(ctx.Values, "IDUser");
    TConnectionManager& manager = *ConnectionManager;
    std::string text;
    manager.GetUserStatus(idUser, text);
    ctx.SendReply(text);
    int i = manager.IndexOfUser(idUser);
    if (i >= 0)
      dmDBCommon->ExecSQL("UPDATE Workstations Set LastIamAliveSent=? Where IDWorkstation=?",
                          {NowValue(), manager.Session(i).IDWorkstation});
  } catch (const std::exception& e) {
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[RichiestaInfoCredito]");
  }
}

}  // namespace

std::string CheckClientVersion(int kind, std::string_view version, bool windows, bool updated) {
  auto minimum = [](const char* least) {
    return "ErrorMsg=" + Translate(211) + "\r\nMinVersionRequired=" + least;
  };
  // The versions compare as texts: "1000" sorts below "403".
  switch (kind) {
    case kClientWorkstation:
      if (windows) {
        if (!updated && version < std::string_view(kMinWindowsClient))
          return minimum(kMinWindowsClient);
      } else if (version < std::string_view(kMinOtherClient)) {
        return minimum(kMinOtherClient);
      }
      return {};
    case kClientPrintMonitor:
      return version == kPrintMonitorVersion ? std::string() : "ErrorMsg=" + Translate(212);
    case kClientOther: {
      auto n = ascii::ParseInt32(ascii::Trim(version));
      return n && *n >= kMinKind4Version ? std::string() : "ErrorMsg=" + Translate(213);
    }
    case kClientConsole:
      if (version == std::to_string(kConsoleVersion)) return {};
      return "ErrorMsg=" + TranslateWith(1413, VersionToText(kConsoleVersion)) +
             "\r\nMinVersionRequired=" + std::to_string(kConsoleVersion);
    default:
      return {};
  }
}

void CustomerLoginMessage(TMessageContext& ctx) {
  CustomerLoginRequest(ctx);
}

void InstallSessionHolderCheck(TPeerGate& gate) {
  gate.SetSessionHolderCheck(
      [](const TSocketInfo& info, std::string_view peerAddress, const TEnStringList& values) {
        if (info.Kind != kClientWorkstation || info.BoundID <= 0) return false;
        TConnectionManager* manager = ConnectionManager.TryGet();
        TSocketsManager* server = SocketsManager.TryGet();
        if (!manager || !server) return false;
        auto id = ascii::ParseInt32(ascii::Trim(values.StringValue("IDUser", true, "")));
        if (!id) return false;
        int i = manager->IndexOfUser(*id);
        if (i < 0) return false;
        const TConnectedUser& session = manager->Session(i);
        return session.IDWorkstation == info.BoundID &&
               server->HoldsSession(session.IDWorkstation, session.IDSession, peerAddress);
      });
}

void RegisterWorkstationSessionMessages(TSocketsManager& server) {
  server.RegisterHandler(10, CustomerLoginMessage);
  server.RegisterHandler(11, CustomerLogout);
  server.RegisterHandler(12, CreditRequest);
  server.RegisterHandler(13, [rows = NewHelloRows()](TMessageContext& ctx) { Hello(ctx, *rows); });
  server.RegisterHandler(23, Alive);
  server.RegisterHandler(47, MainConnectionCheck);
  server.RegisterHandler(59, GoingOffline);
}

}  // namespace qw
