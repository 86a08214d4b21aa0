#include "sessions/PrintJobMessages.h"

#include <optional>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/InfoTariffa.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbConnection.h"
#include "datastore/RateInForce.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/FormatSettings.h"
#include "sessions/ConnectedUser.h"
#include "sessions/ConnectionManager.h"
#include "sessions/EngineServices.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr int kTextNoSessionOnHost = 248;
constexpr int kTextChargeFailed = 124;
// What a charged print changes in the consoles' views.
constexpr int32_t kSectionsPrintCharged = kSectionPrints | kSectionWorkstations | kSectionBalances;

// A value of the request; it cannot span lines.
std::string Value(const TEnStringList& v, std::string_view name) {
  return ascii::WithoutLineBreaks(v.StringValue(name, true, ""));
}

std::optional<int32_t> Number(const TEnStringList& v, std::string_view name) {
  return ascii::ParseInt32(ascii::Trim(Value(v, name)));
}

Money MoneyOf(const TDbQuery& q, const char* column) {
  const TDbValue& v = q.FieldByName(column);
  return v.IsNull() ? Money() : v.AsMoney();
}

// --- 17 ---------------------------------------------------------------------------------

void WhoIsOnHost(TMessageContext& ctx) {
  TConnectionManager* manager = ConnectionManager.TryGet();
  const int i = manager ? manager->IndexOfHost(Value(ctx.Values, "Host")) : -1;
  if (i < 0) {
    ctx.SendReply("ErrorMsg=" + Translate(kTextNoSessionOnHost));
    return;
  }
  const TConnectedUser& s = manager->Session(i);
  ctx.SendReply("IDUser=" + std::to_string(s.IDUser) +
                "\r\nName=" + ascii::WithoutLineBreaks(s.Name) +
                "\r\nLastName=" + ascii::WithoutLineBreaks(s.LastName));
}

// --- 18 ---------------------------------------------------------------------------------

struct TPrintJob {
  int32_t IDUser = 0;
  int32_t Pages = 0;
  std::string JobID;
  std::string Printer;
  std::string Host;
  std::string Document;
  bool Colour = false;
  TDateTime Started = 0;
};

// When the job started: the sender's date and time in this server's formats (a time
// written with "." or ":" between its parts is read either way); now when unreadable.
TDateTime StartOf(const TEnStringList& v) {
  const TFormatSettings& fs = FormatSettings();
  std::string time = Value(v, "OraInizio");
  for (char& c : time)
    if (c == '.' || c == ':') c = fs.TimeSeparator;
  TDateTime date = 0, clock = 0;
  if (TryStrToDate(Value(v, "DataInizio"), date, fs) && TryStrToTime(time, clock, fs))
    return date + clock;
  return Now();
}

TPrintJob ReadPrintJob(const TEnStringList& v) {
  TPrintJob job;
  const auto pages = Number(v, "Pages");
  // A negative count would credit the customer.
  if (!pages || *pages < 0) throw std::runtime_error("Pages is not a number of pages");
  job.Pages = *pages;
  job.JobID = Value(v, "JobID");
  job.Printer = Value(v, "Printer");
  job.Host = Value(v, "Host");
  job.Document = Value(v, "Document");
  job.Colour = ascii::UpperCase(Value(v, "ColorPrinting")) == "TRUE";
  job.Started = StartOf(v);
  return job;
}

bool AlreadyCharged(const TPrintJob& job) {
  TdmDBCommon& db = *dmDBCommon;
  const TSqlDialect d = db.Dialect();
  auto q = db.NewQuery(
      "Select Count(*) As N From Prints Where IDUser=? And JobID=? And " + d.SameDay("Data", Now()),
      {job.IDUser, job.JobID});
  q->Open();
  return q->FieldByName("N").AsInteger() > 0;
}

// Records and charges the job; false when there is nothing to charge (no such customer,
// or the job was charged today already).
bool ChargePrintJob(TPrintJob& job) {
  TdmDBCommon& db = *dmDBCommon;
  auto user = db.NewQuery("Select NavigationMode, IDWeeklyRatePlan From Users Where IDUser=?",
                          {job.IDUser});
  user->Open();
  if (user->Eof()) return false;
  TConnectionManager* manager = ConnectionManager.TryGet();
  const int32_t rowPlan = static_cast<int32_t>(user->FieldByName("IDWeeklyRatePlan").AsInteger());
  const int32_t plan = manager ? manager->GetRatePlanOfUser(job.IDUser, rowPlan) : rowPlan;
  const Money price =
      PagePrintPrice(static_cast<int32_t>(user->FieldByName("NavigationMode").AsInteger()), plan,
                     job.Printer, job.Colour);
  if (AlreadyCharged(job)) return false;

  const Money cost = price * job.Pages;
  TDbRecord row;
  row.Set("IDUser", job.IDUser);
  row.Set("IDSession", manager ? manager->SessionIDOfUser(job.IDUser) : 0);
  row.Set("Pages", job.Pages);
  row.Set("Printer", job.Printer);
  row.Set("Host", job.Host);
  row.Set("Document", job.Document);
  row.Set("JobID", job.JobID);
  row.Set("Data", TDbValue::FromDateTime(job.Started));
  row.Set("ChargedCost", cost);
  SetFieldBool(row, "ColorPrinting", job.Colour);
  {
    // The row and the debit together: a job is never recorded as charged without it.
    TDbTransaction transaction(db.Connection());
    db.InsertRecord("Prints", row);
    TConnectedUser::DebitUser(job.IDUser, cost);
    transaction.Commit();
  }
  if (manager) manager->AddSessionCredit(job.IDUser, true, (-cost).ToDouble());
  NotifyConsoles(kNotifyPrintCharged, job.IDUser, "");
  return true;
}

void ChargePrintJobMessage(TMessageContext& ctx) {
  if (!ServerConfig->PrinterMonitor) {
    ctx.SendReply("OK");
    return;
  }
  const std::optional<int32_t> idUser = Number(ctx.Values, "IDUser");
  std::string reply = "OK";
  try {
    TPrintJob job = ReadPrintJob(ctx.Values);
    // A request that names no customer charges no one.
    if (idUser) {
      job.IDUser = *idUser;
      ChargePrintJob(job);
    }
  } catch (const std::exception& e) {
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[PrintJobCharging]");
    reply = "ErrorMsg=" + Translate(kTextChargeFailed);
  }
  ctx.SendReply(reply);
  if (idUser)
    if (TConnectionManager* manager = ConnectionManager.TryGet())
      manager->LogoutIfCreditExhausted(*idUser);
  ctx.Server.NotifyManagers(kSectionsPrintCharged);
}

}  // namespace

Money PagePrintPrice(int32_t navigationMode, int32_t idWeeklyRatePlan, const std::string& printer,
                     bool colour) {
  if (navigationMode != 0 && navigationMode != 1) return {};
  TInfoTariffa rate;
  GetCurrentRate(idWeeklyRatePlan, rate);
  if (rate.IDRate <= 0) return {};
  TdmDBCommon& db = *dmDBCommon;
  auto rates = db.NewQuery(
      "Select RateUniquePrinting, PrintPageCost, BWCostPrintPage From Rates Where IDRate=?",
      {rate.IDRate});
  rates->Open();
  if (rates->Eof()) return {};
  if (GetFieldBool(rates->FieldByName("RateUniquePrinting")))
    return MoneyOf(*rates, colour ? "PrintPageCost" : "BWCostPrintPage");
  auto own = db.NewQuery(
      "Select PagePrintPrice, BWPagePrintPrice From PrintersRates Where IDRate=? And PrinterName=?",
      {rate.IDRate, printer});
  own->Open();
  if (own->Eof()) return {};
  return MoneyOf(*own, colour ? "PagePrintPrice" : "BWPagePrintPrice");
}

void RegisterPrintJobMessages(TSocketsManager& server) {
  server.RegisterHandler(17, WhoIsOnHost);
  server.RegisterHandler(18, ChargePrintJobMessage);
}

}  // namespace qw
