#include "sessions/ConsoleAccountCommands.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Money.h"
#include "CommonQuaywise/MsgText.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbValue.h"
#include "datastore/GestoreCassa.h"
#include "datastore/RecordLookups.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr int32_t kTillSettle = 6;
constexpr int32_t kTillSetBalance = 8;
constexpr int32_t kTillTraffic = 9;
constexpr int32_t kTillTime = 10;
constexpr int32_t kTillRenewal = 11;
constexpr int32_t kTillTicketSold = 13;
constexpr int32_t kTillOrderPaid = 7;
constexpr int32_t kUserTemporary = 2;
constexpr int32_t kUserTicket = 1;
constexpr const char* kLogoutNotice = "TipoMessaggio=3";

template <class Fn>
void Labelled(TMessageContext& ctx, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LogQuietly(std::string(ctx.Entry.label) + " : " + e.what());
    ctx.ReplyCommandError(ctx.Entry.label);
  }
}

std::string Trimmed(const TEnStringList& v, std::string_view name) {
  return std::string(ascii::Trim(v.StringValue(name, true)));
}

// Whole cents of the request as money; raises on anything else.
Money CentsValue(const TEnStringList& v, std::string_view name) {
  const auto cents = ascii::ParseInt64(Trimmed(v, name));
  if (!cents || std::llabs(*cents) > INT32_MAX)
    throw std::invalid_argument(std::string(name) + " is no amount");
  return Money::FromCents(*cents);
}

std::string Column(TDbQuery& q, const char* name) {
  const TDbValue v = q.FieldByName(name);
  return v.IsNull() ? std::string() : v.AsString();
}

// The Users row of the request's customer; raises when there is none.
std::unique_ptr<TDbQuery> UserRow(int32_t idUser) {
  auto user = dmDBCommon->NewQuery(
      "Select IDUser, Name, LastName, UserType, MACAddress, Balance From Users Where IDUser=?",
      {idUser});
  user->Open();
  if (user->Eof()) throw std::runtime_error("no such user");
  return user;
}

// The device may be logged in by its MAC again: the desk has settled the account.
void ReadmitDevice(TDbQuery& user) {
  const std::string mac = Column(user, "MACAddress");
  if (!mac.empty()) ConnectionManager->AutoMACDisabled().Remove(mac);
}

void Book(TMessageContext& ctx, int32_t type, int32_t idUser, const std::string& text,
          Money amount) {
  if (TGestoreCassa* till = GestoreCassa.TryGet())
    till->RegisterOperation(type, idUser, 0, text, amount, ctx.GetIDOperator());
}

void CloseSessionWithNotice(int32_t idUser) {
  std::string text;
  ConnectionManager->LogoutUser(idUser, kLogoutNotice, text);
}

// --- 216 settle, 217 set balance -------------------------------------------------------

void SettleBalance(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    const int32_t idUser = ctx.Values.IntValue("IDUser");
    auto user = UserRow(idUser);
    const Money amount = CentsValue(ctx.Values, "Balance");
    TdmDBCommon& db = *dmDBCommon;
    db.ExecSQL("Update Users Set Balance=? Where IDUser=?", {Money(), idUser});
    auto locked =
        db.NewQuery("Select IDWorkstation, InfoFlags From Workstations Where IDUser=?", {idUser});
    locked->Open();
    for (; !locked->Eof(); locked->Next()) {
      const int32_t flags = static_cast<int32_t>(locked->FieldByName("InfoFlags").AsInteger());
      if (!(flags & kFlagLockedUntilPaid)) continue;
      const int32_t id = static_cast<int32_t>(locked->FieldByName("IDWorkstation").AsInteger());
      const int32_t freed = flags & ~kFlagLockedUntilPaid;
      db.ExecSQL("Update Workstations Set InfoFlags=? Where IDWorkstation=?", {freed, id});
      ctx.Server.SendToWorkstation(id, "TipoMessaggio=60\r\nInfoflags=" + std::to_string(freed));
    }
    ConnectionManager->AddSessionCredit(idUser, false, -amount.ToDouble());
    Book(ctx, kTillSettle, idUser,
         Translate(352) + " " + Column(*user, "LastName") + " " + Column(*user, "Name"),
         Money() - amount);
    if (user->FieldByName("UserType").AsInteger() == kUserTemporary) {
      CloseSessionWithNotice(idUser);
      DeleteUserAndSessions(idUser);
    }
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(kSectionsCredit);
  });
}

void SetBalance(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    const TEnStringList& v = ctx.Values;
    const int32_t idUser = v.IntValue("IDUser");
    auto user = UserRow(idUser);
    const Money balance = CentsValue(v, "NuovoCredito");
    const Money notified = CentsValue(v, "ValoreDaNotificare");
    dmDBCommon->ExecSQL("Update Users Set Balance=? Where IDUser=?", {balance, idUser});
    ConnectionManager->AddSessionCredit(idUser, true, notified.ToDouble());
    Book(ctx, kTillSetBalance, idUser, v.StringValue("TestoRegistrazione", true), notified);
    ReadmitDevice(*user);
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(kSectionsCredit);
  });
}

// --- 218 renew a flat period, 219 time or traffic package -------------------------------

// The flat period's dates of the request, parsed strictly and bound as values; a date left
// empty is not sent (the account keeps its own).
struct TFlatDates {
  std::optional<TDateTime> start;
  std::optional<TDateTime> end;
};

std::optional<TDateTime> OptionalDate(const TEnStringList& v, const char* name) {
  const std::string text = Trimmed(v, name);
  if (text.empty()) return std::nullopt;
  auto parsed = ParseConsoleDate(text);
  if (!parsed) throw std::invalid_argument(std::string(name) + " is no date");
  return parsed;
}

TFlatDates FlatDates(const TEnStringList& v) {
  return {OptionalDate(v, "FlatStartingDate"), OptionalDate(v, "FlatEndDate")};
}

// The assignments of the dates that were sent ("" for none), their values added to params.
std::string FlatDateAssignments(const TFlatDates& dates, TDbParams& params) {
  std::string set;
  for (const auto& [column, value] :
       {std::pair{"FlatStartingDate", dates.start}, std::pair{"FlatEndDate", dates.end}}) {
    if (!value) continue;
    set += std::string(set.empty() ? "" : ", ") + column + "=?";
    params.push_back(TDbParam::DateTime(*value));
  }
  return set;
}

bool HasRenewalCost(const TEnStringList& v) {
  return !Trimmed(v, "CostoRinnovo").empty();
}

void RenewFlat(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    const TEnStringList& v = ctx.Values;
    const int32_t idUser = v.IntValue("IDUser");
    auto user = UserRow(idUser);
    const TFlatDates dates = FlatDates(v);
    // A renewal is its new end.
    if (!dates.end) throw std::invalid_argument("FlatEndDate is no date");
    TDbParams params;
    const std::string set = FlatDateAssignments(dates, params);
    params.push_back(idUser);
    dmDBCommon->ExecSQL("Update Users Set " + set + " Where IDUser=?", params);
    if (HasRenewalCost(v))
      Book(ctx, kTillRenewal, idUser, v.StringValue("TestoRegistrazione", true),
           CentsValue(v, "CostoRinnovo"));
    ReadmitDevice(*user);
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(kSectionsCredit);
  });
}

void LoadPackage(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    const TEnStringList& v = ctx.Values;
    const bool traffic = ascii::UpperCase(Trimmed(v, "ATraffico")) == "TRUE";
    const bool expiry = ascii::UpperCase(Trimmed(v, "SubscriptionWithExpiration")) == "TRUE";
    const int32_t idUser = v.IntValue("IDUser");
    auto user = UserRow(idUser);
    const TFlatDates dates = FlatDates(v);
    const std::string column = traffic ? "AvailableKB" : "AvailableTime";
    TDbParam value;
    if (traffic) {
      const auto kb = ascii::ParseInt64(Trimmed(v, "NewVal"));
      if (!kb) throw std::invalid_argument("NewVal is no number");
      value = TDbParam(*kb);
    } else {
      const std::string text = Trimmed(v, "NewVal");
      double span = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), span);
      if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(span))
        throw std::invalid_argument("NewVal is no number");
      value = TDbParam::DateTime(span);
    }
    TDbParams params = {value, v.IntValue("IDCurrentSubscription", true, 0), TDbParam::Date(Now()),
                        expiry};
    const std::string set = FlatDateAssignments(dates, params);
    params.push_back(idUser);
    dmDBCommon->ExecSQL("Update Users Set " + column +
                            "=?, IDCurrentSubscription=?, LastCreditDateReset=?, "
                            "SubscriptionWithExpiration=?" +
                            (set.empty() ? "" : ", " + set) + " Where IDUser=?",
                        params);
    if (traffic)
      ConnectionManager->AddSessionCredit(idUser, true,
                                          v.IntValue("ValoraDaNotificareKb", true, 0));
    else
      ConnectionManager->AddSessionCredit(idUser, true,
                                          MsgTextToDateTime(Trimmed(v, "ValoraDaNotificareTempo")));
    if (HasRenewalCost(v))
      Book(ctx, traffic ? kTillTraffic : kTillTime, idUser,
           v.StringValue("TestoRegistrazione", true), CentsValue(v, "CostoRinnovo"));
    ReadmitDevice(*user);
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(kSectionsCredit);
  });
}

// --- 223 delete an account, 224 ticket sold, 225 expired tickets --------------------------

// Any open session is closed first, whatever its kind.
void CloseAnySession(int32_t idUser) {
  TConnectionManager& manager = *ConnectionManager;
  const int i = manager.IndexOfUser(idUser);
  if (i < 0) return;
  const int32_t workstation = manager.Session(i).IDWorkstation;
  const int32_t type = manager.Session(i).IDWorkstationType;
  std::string text;
  if (!manager.DoLogout(i, true, false, text))
    throw std::runtime_error("the session could not be closed");
  if (type == kWorkstationPC || type == kWorkstationKiosk)
    if (TSocketsManager* server = SocketsManager.TryGet())
      server->SendToWorkstation(workstation, std::string(kLogoutNotice) + "\r\n" + text);
}

void DeleteAccount(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    const int32_t idUser = ctx.Values.IntValue("IDUser");
    CloseAnySession(idUser);
    DeleteUserAndSessions(idUser);
    // The scans of the customer's document go with his account.
    for (const bool front : {true, false}) {
      std::error_code ec;
      std::filesystem::remove(GetDocumentImageFileName(idUser, front), ec);
      if (ec) LogQuietly("RequestEliminaUtente : " + ec.message());
    }
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(kSectionAccounts);
  });
}

void TicketSold(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    const int32_t idUser = ctx.Values.IntValue("IDUser");
    TdmDBCommon& db = *dmDBCommon;
    db.ExecSQL(std::string("Update Users Set Sold=") +
                   (db.Dialect().Kind() == kDbSqlServer ? "~Sold" : "Not Sold") + " Where IDUser=?",
               {idUser});
    auto ticket = db.NewQuery("Select Sold, Balance From Users Where UserType=? And IDUser=?",
                              {kUserTicket, idUser});
    ticket->Open();
    if (!ticket->Eof() && !ticket->FieldByName("Sold").IsNull() &&
        ticket->FieldByName("Sold").AsBoolean())
      Book(ctx, kTillTicketSold, idUser, Translate(1288) + " (1)",
           ticket->FieldByName("Balance").AsMoney());
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(kSectionAccounts);
  });
}

void DeleteExpiredTickets(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    TdmDBCommon& db = *dmDBCommon;
    auto expired = db.NewQuery("Select IDUser From Users Where UserType=? And TicketExpiration<?",
                               {kUserTicket, TDbParam::DateTime(Now())});
    expired->Open();
    for (; !expired->Eof(); expired->Next()) {
      const int32_t idUser = static_cast<int32_t>(expired->FieldByName("IDUser").AsInteger());
      CloseSessionWithNotice(idUser);
      DeleteUserAndSessions(idUser);
    }
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(kSectionAccounts);
  });
}

// --- 230 order operation ---------------------------------------------------------------

void OrderOperation(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    const TEnStringList& v = ctx.Values;
    const int32_t operation = v.IntValue("TipoOperazione");
    const int32_t idOrder = v.IntValue("IDOrder");
    TdmDBCommon& db = *dmDBCommon;
    if (operation == 1) {
      db.ExecSQL("Update Orders Set Settled=? Where IDOrder=?", {true, idOrder});
      Book(ctx, kTillOrderPaid, v.IntValue("IDUser", true, 0),
           TranslateWith(389, v.StringValue("Utente", true)), CentsValue(v, "Total"));
    } else if (operation == 2) {
      const int32_t idUser = v.IntValue("IDUser");
      const Money total = CentsValue(v, "Total");
      db.ExecSQL("Update Users Set Balance=Balance-? Where IDUser=?", {total, idUser});
      db.ExecSQL("Update Orders Set Settled=? Where IDOrder=?", {true, idOrder});
      ConnectionManager->AddSessionCredit(idUser, true, -total.ToDouble());
    } else if (operation == 3) {
      db.ExecSQL("Update Orders Set Processed=? Where IDOrder=?", {true, idOrder});
    } else {
      throw std::invalid_argument("no such order operation");
    }
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(operation == 2 ? kSectionBalances | kSectionOrders : kSectionOrders);
  });
}

// Digits of a fixed count at text[at]; -1 when not all are digits.
int Digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!ascii::IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<TDateTime> ParseConsoleDate(std::string_view text) {
  text = ascii::Trim(text);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  CivilDateTime c;
  size_t at = 0;
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    c.year = Digits(text, 0, 4);
    c.month = Digits(text, 5, 2);
    c.day = Digits(text, 8, 2);
    at = 10;
  } else if (text.size() >= 8 && Digits(text, 0, 8) >= 0 && (text.size() == 8 || text[8] == ' ')) {
    c.year = Digits(text, 0, 4);
    c.month = Digits(text, 4, 2);
    c.day = Digits(text, 6, 2);
    at = 8;
  } else {
    // A day count, as the embedded database stores dates.
    double days = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(days) || days < 0 ||
        days > 2958465)
      return std::nullopt;
    return days;
  }
  if (c.year < 0 || c.month < 0 || c.day < 0) return std::nullopt;
  if (at < text.size()) {
    if (text.size() != at + 9 || text[at] != ' ' || text[at + 3] != ':' || text[at + 6] != ':')
      return std::nullopt;
    c.hour = Digits(text, at + 1, 2);
    c.minute = Digits(text, at + 4, 2);
    c.second = Digits(text, at + 7, 2);
    if (c.hour < 0 || c.minute < 0 || c.second < 0) return std::nullopt;
  }
  TDateTime value = 0;
  if (!TryEncodeDateTime(c, value)) return std::nullopt;
  return value;
}

void RegisterConsoleAccountCommands(TSocketsManager& server) {
  server.RegisterHandler(216, SettleBalance);
  server.RegisterHandler(217, SetBalance);
  server.RegisterHandler(218, RenewFlat);
  server.RegisterHandler(219, LoadPackage);
  server.RegisterHandler(223, DeleteAccount);
  server.RegisterHandler(224, TicketSold);
  server.RegisterHandler(225, DeleteExpiredTickets);
  server.RegisterHandler(230, OrderOperation);
}

}  // namespace qw
