#include "sessions/WorkstationServiceMessages.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/Money.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbValue.h"
#include "datastore/GestoreCassa.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/CrashHandler.h"
#include "sessions/ConnectionManager.h"
#include "sessions/RateQuota.h"
#include "sessions/SocketsManager.h"
#include "sessions/WorkstationFileMessages.h"

namespace qw {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kTillTopUp = 8;
constexpr int32_t kNotifyTopUp = kSectionsCredit;

// A value of the request without its surrounding blanks.
std::string Trimmed(const TEnStringList& v, std::string_view name) {
  return std::string(ascii::Trim(v.StringValue(name, true)));
}

std::string Column(TDbQuery& q, const char* name) {
  const TDbValue v = q.FieldByName(name);
  return v.IsNull() ? std::string() : ascii::WithoutLineBreaks(v.AsString());
}

// Whole cents as a price list shows them: ties to even.
int64_t Cents(double amount) {
  return static_cast<int64_t>(std::nearbyint(amount * 100));
}

// --- relays ----------------------------------------------------------------------------

// A console's relay goes to the workstation it names; a workstation's to the consoles,
// whatever it says of itself.
void Relay(TMessageContext& ctx) {
  const TSocketInfo* info = ctx.Info();
  if (!info) return;
  if (info->Kind == kClientConsole) {
    TEnStringList list(ctx.Body);
    list.SetValue("FromManager", "FALSE");
    ctx.Server.SendToWorkstation(ctx.Values.IntValue("IDWorkstation"), list.Text());
    return;
  }
  const std::string manager = Trimmed(ctx.Values, "IDManager");
  ctx.Server.SendToManager(ctx.Body, manager.empty() ? -1 : ctx.Values.IntValue("IDManager"), -1);
}

// --- credit top-up (6) ------------------------------------------------------------------

void TopUp(TMessageContext& ctx) {
  std::string reply;
  try {
    const std::string value = Trimmed(ctx.Values, "Valore");
    const auto cents = ascii::ParseInt64(value);
    if (!cents || *cents <= 0 || *cents > INT32_MAX)
      throw std::invalid_argument("Valore is no positive whole number");
    const Money amount = Money::FromCents(*cents);
    const int32_t idUser = ctx.Values.IntValue("IDUser");
    TdmDBCommon& db = *dmDBCommon;
    db.ExecSQL("Update Users Set Balance=Balance+? Where IDUser=?", {amount, idUser});
    auto user = db.NewQuery("Select Name, LastName From Users Where IDUser=?", {idUser});
    user->Open();
    if (user->Eof()) throw std::runtime_error("no such user");
    const std::string kind = ascii::UpperCase(ascii::Trim(ctx.Values.StringValue("Tipo", true)));
    TConnectionManager& manager = *ConnectionManager;
    if (kind == "PAYPAL" && GestoreCassa.Exists()) {
      GestoreCassa->RegisterOperation(
          kTillTopUp, idUser, 1,
          TranslateWith(311, Column(*user, "LastName") + " " + Column(*user, "Name")), amount, 1);
    } else if (kind == "COIN") {
      if (int i = manager.IndexOfUser(idUser); i >= 0) manager.Session(i).CoinAmount += amount;
    }
    manager.AddSessionCredit(idUser, false, amount.ToDouble());
    manager.GetUserStatus(idUser, reply);
  } catch (const std::exception& e) {
    LogQuietly(std::string("Credit top-up : ") + e.what());
    reply = "ErrorMsg=" + Translate(292);
  }
  ctx.SendReply(reply);
  ctx.Server.NotifyManagers(kNotifyTopUp);
}

// --- products (14) and orders (16) ------------------------------------------------------

void ProductCatalogue(TMessageContext& ctx) {
  TdmDBCommon& db = *dmDBCommon;
  auto categories = db.NewQuery(
      "Select IDProductCategory, Description From ProductCategories Order By "
      "IDProductCategory");
  categories->Open();
  std::string items;
  int n = 0;
  for (; !categories->Eof(); categories->Next()) {
    const std::string p = "Cat" + std::to_string(++n) + ".";
    items += p + "IDProductCategory=" + Column(*categories, "IDProductCategory") + "\r\n";
    items += p + "Description=" + Column(*categories, "Description") + "\r\n";
  }
  std::string reply = "ProductCategories=" + std::to_string(n) + "\r\n" + items;
  auto products = db.NewQuery(
      "Select IdProduct, IDProductCategory, Price, Description From Products Order By IdProduct");
  products->Open();
  items.clear();
  n = 0;
  for (; !products->Eof(); products->Next()) {
    const std::string p = "Prod" + std::to_string(++n) + ".";
    const TDbValue price = products->FieldByName("Price");
    items += p + "IdProduct=" + Column(*products, "IdProduct") + "\r\n";
    items += p + "IDProductCategory=" + Column(*products, "IDProductCategory") + "\r\n";
    items += p + "Price=" + std::to_string(price.IsNull() ? 0 : Cents(price.AsFloat())) + "\r\n";
    items += p + "Description=" + Column(*products, "Description") + "\r\n";
  }
  ctx.SendReply(reply + "Products=" + std::to_string(n) + "\r\n" + items);
}

// Orders counted per workstation and per peer address within an hour, so that a
// workstation (or whatever says it is one) cannot fill the order tables. A limit of 0 or
// less counts nothing.
std::shared_ptr<TRateQuota> NewOrderQuota() {
  int32_t perWorkstation = 20, perAddress = 20;
  if (TServerConfig* config = ServerConfig.TryGet()) {
    perWorkstation = config->OrdersPerWorkstationPerHour;
    perAddress = config->OrdersPerAddressPerHour;
  }
  constexpr std::chrono::hours kHour{1};
  return std::make_shared<TRateQuota>(std::vector<TRateQuota::TCounter>{
      {perWorkstation, kHour, 4096,
       "orders an hour from that workstation (OrdersPerWorkstationPerHour)"},
      {perAddress, kHour, 4096, "orders an hour from there (OrdersPerAddressPerHour)"}});
}

// The order's total is the price list's, not the workstation's word.
// The answer to an order that was not placed, in the customer's language.
std::string OrderNotPlaced(int32_t idUser) {
  int32_t language = -1;
  if (ConnectionManager.Exists()) language = ConnectionManager->LanguageOfUser(idUser);
  return "ErrorMsg=" + (language >= 0 ? TranslateUserText(24, language) : Translate(24));
}

// False (answered, logged once per address and burst) when the order is over the quota.
bool TakeOrderQuota(TMessageContext& ctx, TRateQuota& quota, int32_t idUser) {
  const TSocketInfo* info = ctx.Info();
  TCommandTransport& transport = ctx.Server.Transport();
  const std::string address = transport.PeerAddress(ctx.Connection);
  const std::string why = quota.Take({"pc:" + std::to_string(info ? info->BoundID : 0), address});
  if (why.empty()) return true;
  transport.NoteBurst("Orders refused from " + address,
                      "Order from " + transport.PeerText(ctx.Connection) + " refused: " + why);
  ctx.SendReply(OrderNotPlaced(idUser));
  return false;
}

void NewOrder(TMessageContext& ctx, TRateQuota& quota) {
  const TEnStringList& v = ctx.Values;
  const int32_t idUser = v.IntValue("IDUser", true, 0);
  if (!TakeOrderQuota(ctx, quota, idUser)) return;
  try {
    TdmDBCommon& db = *dmDBCommon;
    struct TLine {
      int32_t product;
      int32_t quantity;
    };
    std::vector<TLine> lines;
    Money total;
    const int32_t count = v.IntValue("Products", true, 0);
    if (count < 0 || count > 1000) throw std::invalid_argument("bad number of products");
    for (int32_t i = 1; i <= count; ++i) {
      const std::string p = "Prod" + std::to_string(i) + ".";
      TLine line{v.IntValue(p + "IdProduct"), v.IntValue(p + "Quantity")};
      if (line.quantity <= 0) throw std::invalid_argument("bad quantity");
      auto price = db.NewQuery("Select Price From Products Where IdProduct=?", {line.product});
      price->Open();
      if (price->Eof()) throw std::invalid_argument("no such product");
      total += Money::FromDouble(price->FieldByName("Price").AsFloat() * line.quantity);
      lines.push_back(line);
    }
    TDbRecord order;
    order.Set("IDUser", idUser);
    order.Set("Data", TDbValue::FromDateTime(Now()));
    order.Set("Host", Trimmed(v, "HostName"));
    order.Set("Note", Trimmed(v, "Note"));
    order.Set("Total", total);
    order.Set("Processed", false);
    order.Set("Settled", false);
    const int64_t idOrder = db.InsertRecord("Orders", order);
    for (const TLine& line : lines)
      db.ExecSQL("Insert Into OrderedProducts (IDOrder, IdProduct, Quantity) Values (?, ?, ?)",
                 {idOrder, line.product, line.quantity});
    ctx.SendReply("OK");
    NotifyConsoles(kNotifyNewOrder, idUser, "");
  } catch (const std::exception& e) {
    LogQuietly(std::string("New order : ") + e.what());
    ctx.SendReply(OrderNotPlaced(idUser));
  }
  ctx.Server.NotifyManagers(kSectionOrders);
}

// --- user lookup (19) -------------------------------------------------------------------

// A login and password, or a card's id and names, checked like a login: through the login
// throttle of the asking peer's address, so that it is no quicker way to guess.
void UserLookup(TMessageContext& ctx) {
  const TEnStringList& v = ctx.Values;
  const bool smartCard =
      ascii::UpperCase(ascii::Trim(v.StringValue("SmartCard", true, "FALSE"))) != "FALSE";
  const std::string notFound = "ErrorMsg=" + Translate(smartCard ? 37 : 149);
  TLoginThrottle& throttle = ConnectionManager->Throttle();
  const std::string source = "peer:" + ctx.Server.PeerAddress(ctx.Connection);
  const int32_t idUser = v.IntValue("IDUser", true, 0);
  const std::string login = smartCard ? "id:" + std::to_string(idUser)
                                      : CustomerLoginKey(false, v.StringValue("Login", true));
  if (!throttle.Allowed(source, login)) {
    ctx.SendReply(notFound);
    return;
  }
  TdmDBCommon& db = *dmDBCommon;
  const char* columns = "Select IDUser, Name, LastName, Language, Balance From Users Where ";
  auto user =
      smartCard
          ? db.NewQuery(std::string(columns) + "IDUser=? And Name=? And LastName=?",
                        {idUser, v.StringValue("Name", true), v.StringValue("LastName", true)})
          : db.NewQuery(std::string(columns) + "Login=? And PasswordMD5=?",
                        {v.StringValue("Login", true), v.StringValue("Password", true)});
  user->Open();
  if (user->Eof()) {
    throttle.Failed(source, login);
    ctx.SendReply(notFound);
    return;
  }
  throttle.Succeeded(source, login);
  ctx.SendReply("IDUser=" + Column(*user, "IDUser") + "\r\nName=" + Column(*user, "Name") +
                "\r\nLastName=" + Column(*user, "LastName") + "\r\nLanguage=" +
                Column(*user, "Language") + "\r\nBalance=" + Column(*user, "Balance"));
}

// --- product image (21): the size, four bytes little-endian, then the bytes -------------

void ProductImage(TMessageContext& ctx) {
  std::string data;
  const std::string name = FileNamePart(ctx.Values.StringValue("Filename", true));
  if (!name.empty()) {
    const fs::path path = fs::path(GetProductImagesFolder()) / name;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) {
      std::ifstream in(path, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), {});
      if (!in && !in.eof()) data.clear();
    }
  }
  const auto size = static_cast<uint32_t>(data.size());
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  ctx.Server.Transport().Send(ctx.Connection, bytes + data);
}

// --- password and language (46), URL (48), application run (61) -------------------------

void PasswordAndLanguage(TMessageContext& ctx) {
  const TEnStringList& v = ctx.Values;
  const int32_t idUser = v.IntValue("IDUser");
  const int32_t language = v.IntValue("Language");
  const std::string password = ascii::UpperCase(ascii::Trim(v.StringValue("Password", true)));
  if (!password.empty())
    dmDBCommon->ExecSQL("Update Users Set Password=?, PasswordMD5=?, Language=? Where IDUser=?",
                        {password, ComputePasswordMD5(password), language, idUser});
  else
    dmDBCommon->ExecSQL("Update Users Set Language=? Where IDUser=?", {language, idUser});
  ctx.SendReply("OK");
}

void UrlVisited(TMessageContext& ctx) {
  NotifyConsoles(kNotifyUrlOrBlocked, ctx.Values.IntValue("IDUser", true, 0),
                 ctx.Values.StringValue("URL", true));
}

void ApplicationRun(TMessageContext& ctx) {
  const TEnStringList& v = ctx.Values;
  const int32_t idUser = v.IntValue("IDUser", true, 0);
  TConnectionManager& manager = *ConnectionManager;
  const int i = manager.IndexOfUser(idUser);
  if (i < 0) return;
  const TConnectedUser& s = manager.Session(i);
  dmDBCommon->ExecSQL(
      "Insert Into ApplicationsRun (IDApplication, IDUser, IDSession, IDWorkstation, Data, "
      "Execution, NAExeName) Values (?, ?, ?, ?, ?, ?, ?)",
      {v.IntValue("IDApplication", true, 0), idUser, s.IDSession, s.IDWorkstation,
       TDbParam::DateTime(Now()), v.IntValue("Execution", true, 0),
       FileNamePart(v.StringValue("Pathname", true))});
  if (v.IntValue("Execution", true, 0) == 0) Relay(ctx);
}

// --- navigation log (15) ----------------------------------------------------------------

// A session's log is written to its row at logout; a client cannot grow it without end.
constexpr size_t kMaxSessionLog = 4 * 1024 * 1024;
// Devices one upload may speak for (a message holds far fewer lines).
constexpr int32_t kMaxLogClients = 4096;

void AppendSessionLog(TConnectedUser& s, const std::string& data) {
  if (s.LogData.size() + data.size() + 2 > kMaxSessionLog) return;
  s.LogData += data;
  if (!data.ends_with("\r\n")) s.LogData += "\r\n";
}

void NavigationLog(TMessageContext& ctx) {
  AppendCrashExtraInfo(ctx.Body);
  const TServerConfig* config = ServerConfig.TryGet();
  if (config && config->LogURL) try {
      const TEnStringList& v = ctx.Values;
      TConnectionManager& manager = *ConnectionManager;
      if (!Trimmed(v, "NumClients").empty()) {
        const int32_t count = std::min(v.IntValue("NumClients", true, 0), kMaxLogClients);
        for (int32_t i = 1; i <= count; ++i) {
          const std::string n = std::to_string(i);
          const std::string mac = Trimmed(v, "MacAddress" + n);
          const std::string data = Trimmed(v, "LogData" + n);
          if (mac.empty() || data.empty()) continue;
          if (const int index = manager.IndexOfMACText(mac); index >= 0)
            AppendSessionLog(manager.Session(index), data);
        }
      } else if (!Trimmed(v, "IDUser").empty() && !Trimmed(v, "IDSession").empty()) {
        const int index = manager.IndexOfUser(v.IntValue("IDUser", true, 0));
        if (index >= 0 && manager.Session(index).IDSession == v.IntValue("IDSession", true, 0))
          AppendSessionLog(manager.Session(index), v.StringValue("LogData", true));
      }
    } catch (const std::exception& e) {
      LogQuietly(std::string("Navigation log : ") + e.what());
    }
  ctx.SendReply("OK");
}

}  // namespace

void RegisterWorkstationServiceMessages(TSocketsManager& server) {
  for (int32_t relay : {5, 28, 29, 30, 31, 32, 33, 34, 35, 36, 49, 50, 51, 52, 62})
    server.RegisterHandler(relay, Relay);
  server.RegisterHandler(6, TopUp);
  server.RegisterHandler(14, ProductCatalogue);
  server.RegisterHandler(15, NavigationLog);
  server.RegisterHandler(
      16, [quota = NewOrderQuota()](TMessageContext& ctx) { NewOrder(ctx, *quota); });
  server.RegisterHandler(19, UserLookup);
  server.RegisterHandler(21, ProductImage);
  server.RegisterHandler(46, PasswordAndLanguage);
  server.RegisterHandler(48, UrlVisited);
  server.RegisterHandler(61, ApplicationRun);
}

}  // namespace qw
