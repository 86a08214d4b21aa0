#include "sessions/ConsoleSessionCommands.h"

#include <memory>
#include <string>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Money.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbValue.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr const char* kForcedLoginLabel = "[RequestAvvioSessioneManuale]";
constexpr int32_t kUserTemporary = 2;
constexpr int32_t kModeTraffic = 2;

int64_t IntField(const TDbQuery& q, const char* name) {
  const TDbValue v = q.FieldByName(name);
  return v.IsNull() ? 0 : v.AsInteger();
}

std::string TextField(const TDbQuery& q, const char* name) {
  const TDbValue v = q.FieldByName(name);
  return v.IsNull() ? std::string() : ascii::WithoutLineBreaks(v.AsString());
}

std::string Trimmed(const TEnStringList& v, std::string_view name) {
  return std::string(ascii::Trim(v.StringValue(name, true)));
}

// The console that hears the outcome: the one the request came on; the request's own
// word only for the server's own messages (a console could not name another one).
int32_t RequestingConsole(const TMessageContext& ctx) {
  if (const TSocketInfo* info = ctx.Info(); info && info->Kind == kClientConsole)
    return info->BoundID;
  return ctx.Values.IntValue("IDManager", true, 0);
}

// A temporary user for this visit, as the console describes him; his IDUser.
int32_t AddTemporaryUser(const TEnStringList& v) {
  std::string name = Trimmed(v, "Name");
  std::string lastName = Trimmed(v, "LastName");
  if (name.empty() && lastName.empty()) lastName = "(no name)";
  TDbRecord r;
  r.Set("UserType", kUserTemporary);
  r.Set("Name", name);
  r.Set("LastName", lastName);
  r.Set("NavigationMode", 0);
  r.Set("IDDocumentType", 1);
  SetFieldBool(r, "WIFIAccess", false);
  SetFieldBool(r, "DisableWIFIPostPaid", true);
  SetFieldBool(r, "Disabled", false);
  SetFieldBool(r, "Logged", false);
  SetFieldBool(r, "Transfer", false);
  r.Set("IDWeeklyRatePlan", v.IntValue("IDWeeklyRatePlan", true, 0));
  r.Set("IDVoIPWeeklyRatePlan", v.IntValue("IDVoIPWeeklyRatePlan", true, 0));
  r.Set("IDWIFIWeeklyRatePlan", v.IntValue("IDWIFIWeeklyRatePlan", true, 0));
  r.Set("IDGroup", v.IntValue("IDGroup", true, 0));
  r.Set("Language", v.IntValue("Language", true, 0));
  r.Set("Balance", Money());
  return static_cast<int32_t>(dmDBCommon->InsertRecord("Users", r));
}

// The login a PC is ordered to make (message 22): a temporary user by id alone, anyone
// else by login and password digest.
std::string OrderForPC(const TDbQuery& user, int32_t idWorkstation, int32_t idManager) {
  const int64_t userType = IntField(user, "UserType");
  std::string order = "TipoMessaggio=22\r\nIDUser=" + std::to_string(IntField(user, "IDUser")) +
                      "\r\nIDWorkstation=" + std::to_string(idWorkstation) +
                      "\r\nIDManager=" + std::to_string(idManager) +
                      "\r\nUserType=" + std::to_string(userType) + "\r\n";
  if (userType != kUserTemporary)
    order += "Login=" + TextField(user, "Login") + "\r\nName=" + TextField(user, "Name") +
             "\r\nLastName=" + TextField(user, "LastName") +
             "\r\nPassword=" + TextField(user, "PasswordMD5") + "\r\n";
  return order;
}

// Logs the customer in on a device that has no client of its own; the text of 221.
std::string LoginOnDevice(TMessageContext& ctx, const TDbQuery& user,
                          std::unique_ptr<TDbQuery> workstation, int32_t& idUser) {
  if (IntField(user, "NavigationMode") == kModeTraffic) return "ErrorMsg=" + Translate(496);
  TLoginRequest request;
  request.UserType = static_cast<int32_t>(IntField(user, "UserType"));
  if (request.UserType == kUserTemporary) {
    request.IDUser = idUser;
    request.TrustedById = true;  // the console ordered this very login
  } else {
    request.Login = TextField(user, "Login");
    request.Password = TextField(user, "PasswordMD5");
  }
  request.Name = TextField(user, "Name");
  request.LastName = TextField(user, "LastName");
  request.Kind = static_cast<int32_t>(IntField(*workstation, "ConncectionType"));
  request.IP = ascii::Trim(TextField(*workstation, "IP"));
  request.MAC = ascii::Trim(TextField(*workstation, "MacAddress"));
  request.PeerAddress = ctx.Server.PeerAddress(ctx.Connection);
  request.WorkstationDS = std::move(workstation);
  TConnectionManager& manager = *ConnectionManager;
  std::string reply;
  const int index = manager.Login(request, reply);
  if (index < 0) return "ErrorMsg=" + TEnStringList(reply).Values("ErrorMsg");
  idUser = manager.Session(index).IDUser;
  ctx.Server.NotifyManagers(kSectionsSession);
  return "IDUser=" + std::to_string(idUser);
}

// The login on the chosen workstation, once the customer has no session left.
void StartSessionOn(TMessageContext& ctx, int32_t idUser, int32_t idWorkstation) {
  auto user = dmDBCommon->NewQuery("Select * From Users Where IDUser=?", {idUser});
  user->Open();
  auto workstation = GestorePostazioni->FindByID(idWorkstation, true);
  if (user->Eof() || workstation->Eof()) return;
  const int32_t idManager = RequestingConsole(ctx);
  if (IntField(*workstation, "IDWorkstationType") == kWorkstationPC) {
    ConnectionManager->OrderForcedLogin(idWorkstation, idUser);
    ctx.Server.SendToWorkstation(idWorkstation, OrderForPC(*user, idWorkstation, idManager));
    return;
  }
  const std::string result = LoginOnDevice(ctx, *user, std::move(workstation), idUser);
  ctx.Server.SendForcedLoginResult(idWorkstation, idManager, result);
}

void OpenSessionForCustomer(TMessageContext& ctx) {
  try {
    const TEnStringList& v = ctx.Values;
    const int32_t idWorkstation = v.IntValue("IDWorkstation");
    const int32_t idUser =
        Trimmed(v, "UserType") == "2" ? AddTemporaryUser(v) : v.IntValue("IDUser");
    if (ConnectionManager->IndexOfUser(idUser) >= 0) {
      ctx.Server.SendForcedLoginResult(idWorkstation, RequestingConsole(ctx),
                                       "ErrorMsg=" + Translate(150));
      return;
    }
    StartSessionOn(ctx, idUser, idWorkstation);
  } catch (const std::exception& e) {
    LogQuietly(std::string(e.what()) + "\r\n" + kForcedLoginLabel);
  }
}

// What the session's opening charged at once: the first band's price, or the connection
// fee where a fee is charged; nothing for the modes that are not charged in money.
Money FirstCharge(const TConnectedUser& s) {
  if (s.RechargeMode || (s.NavigationMode != 0 && s.NavigationMode != 1)) return Money();
  if (s.Rate.TypeBySteps && !s.Rate.Steps.empty()) return s.Rate.Steps.front().Cost;
  if (s.IDWorkstationType == kWorkstationPC || s.IDWorkstationType == kWorkstationKiosk)
    return s.Rate.ConnectionCharge;
  return Money();
}

// The session leaves its old workstation: the PC told, the first charge given back (the
// new login charges it again), the session closed, the old row's payment lock cleared.
void LeaveOldWorkstation(int32_t idUser, int32_t idOldWorkstation) {
  TConnectionManager& manager = *ConnectionManager;
  const int index = manager.IndexOfUser(idUser);
  if (index < 0) return;
  TConnectedUser& s = manager.Session(index);
  if (s.IDWorkstationType == kWorkstationPC) manager.SendToUser(idUser, "TipoMessaggio=3\r\n");
  const Money refund = FirstCharge(s);
  TdmDBCommon& db = *dmDBCommon;
  const bool refunded = refund > Money();
  if (refunded) db.ExecSQL("Update Users Set Balance=Balance+? Where IDUser=?", {refund, idUser});
  // A temporary user's account goes with his last session: a move is not his last.
  const int32_t userType = s.UserType;
  if (userType == kUserTemporary) s.UserType = 0;
  std::string text;
  if (!manager.DoLogout(index, true, false, text)) {
    manager.Session(index).UserType = userType;
    // Still open: it keeps what it paid, and nothing is given twice.
    if (refunded) db.ExecSQL("Update Users Set Balance=Balance-? Where IDUser=?", {refund, idUser});
    throw std::runtime_error("the session could not be closed");
  }
  db.ExecSQL("Update Workstations Set InfoFlags=(COALESCE(InfoFlags,0) & ?) Where IDWorkstation=?",
             {~kFlagLockedUntilPaid, idOldWorkstation});
}

void MoveSession(TMessageContext& ctx) {
  try {
    const TEnStringList& v = ctx.Values;
    const int32_t idUser = v.IntValue("IDUser");
    LeaveOldWorkstation(idUser, v.IntValue("IDPostazioneVecchia", true, 0));
    StartSessionOn(ctx, idUser, v.IntValue("IDPostazioneNuova"));
  } catch (const std::exception& e) {
    LogQuietly(std::string("Move session : ") + e.what());
  }
}

}  // namespace

void RegisterConsoleSessionCommands(TSocketsManager& server) {
  server.RegisterHandler(220, OpenSessionForCustomer);
  server.RegisterHandler(222, MoveSession);
}

}  // namespace qw
