#include "sessions/SessionClose.h"

#include <cmath>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbConnection.h"
#include "datastore/DbQuery.h"
#include "datastore/GestoreCassa.h"
#include "datastore/RecordLookups.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/DateTime.h"
#include "sessions/ConnectedUser.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/LocationsManager.h"

namespace qw {

namespace {

constexpr size_t kLogPieceBytes = 50000;
// A ticket at or below this balance is used up.
const Money kTicketEmpty = Money::FromUnits(1);
// Remainders written as nothing left.
constexpr int64_t kLeastKB = 3;
constexpr double kLeastTime = 4.0 / kMillisecondsPerDay;
constexpr int32_t kUserTicket = 1;
constexpr int32_t kDeviceTypeLoggedByGateway = 2;
constexpr int32_t kTillOperator = 1;
constexpr int32_t kTillPaymentCash = 0;

bool DisconnectOnZero() {
  const TServerConfig* c = ServerConfig.TryGet();
  return c ? c->DisconnectionOnZeroCreditBalance : true;
}

int64_t Int(const TDbQuery& q, const char* field) {
  TDbValue v = q.FieldByName(field);
  return v.IsNull() ? 0 : v.AsInteger();
}

std::unique_ptr<TDbQuery> OpenRow(const std::string& sql, TDbParams params) {
  auto q = dmDBCommon->NewQuery(sql, std::move(params));
  q->Open();
  if (q->Eof()) return nullptr;
  return q;
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The column with a bound piece appended, as each database kind writes it.
std::string Appended(int kind) {
  switch (kind) {
    case kDbMySql:
      return "CONCAT(Log,?)";
    case kDbEmbedded:
      return "Log || ?";
    default:
      return "Log + ?";
  }
}

}  // namespace

TSessionClose::TSessionClose(TConnectedUser& session, bool exhausted)
    : s_(session), exhausted_(exhausted) {}

TSessionClose::~TSessionClose() = default;

std::vector<std::string> TSessionClose::LogPieces(const std::string& text, size_t maxBytes) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + maxBytes);
    // Step back off the continuation bytes of a UTF-8 sequence cut in two.
    size_t cut = end;
    while (cut < text.size() && cut > at && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    if (cut == at) cut = end;  // not UTF-8 after all: cut where the size says
    pieces.push_back(text.substr(at, cut - at));
    at = cut;
  }
  return pieces;
}

void TSessionClose::Run() {
  user_ = OpenRow("Select * From Users Where IDUser=?", {s_.IDUser});
  workstation_ = OpenRow("Select * From Workstations Where IDWorkstation=?", {s_.IDWorkstation});
  // A close that is rolled back leaves the session as it was, so that the next charge
  // starts where the last stored one ended.
  const Money costBefore = s_.Cost;
  const TDateTime lastChargeBefore = s_.LastCharge;
  try {
    TdmDBCommon& db = *dmDBCommon;
    TDbTransaction transaction(db.Connection());
    if (user_) {
      finalBalance_ = user_->FieldByName("Balance").AsMoney();
      // A phone's calls are charged as they end; its customer is neither charged nor,
      // as a ticket, cleaned up here.
      const bool phone = OnPhone();
      if (!phone) FinalCharge();
      if (phone || !TicketCleanUp())
        db.ExecSQL("UPDATE Users Set Logged=? Where IDUser=?", {false, s_.IDUser});
    }
    if (!userDeleted_) CloseSessionRow();
    transaction.Commit();
  } catch (...) {
    s_.Cost = costBefore;
    s_.LastCharge = lastChargeBefore;
    coinsDue_ = false;
    throw;
  }
  if (user_) RecordCoins();
}

bool TSessionClose::OnPhone() const {
  const int64_t type =
      workstation_ ? Int(*workstation_, "IDWorkstationType") : s_.IDWorkstationType;
  return type == kWorkstationPhone;
}

void TSessionClose::FinalCharge() {
  if (s_.RechargeMode) return;
  switch (s_.NavigationMode) {
    case 0:
    case 1:
      ChargeCredit();
      break;
    case 2:
      ChargeTraffic();
      break;
    case 4:
      ChargeTime();
      break;
    default:
      break;
  }
}

void TSessionClose::ChargeCredit() {
  TdmDBCommon& db = *dmDBCommon;
  // A band in force was paid in full when it was entered.
  Money amount;
  if (!s_.Rate.TypeBySteps)
    amount = s_.Rate.HourlyCost.Scaled(std::max(0.0, (Now() - s_.LastCharge) * 24.0));
  // An exhausted prepaid session pays what it had left; with bands the remainder below the
  // next band's price stays the customer's.
  if (s_.NavigationMode == 1 && DisconnectOnZero() && exhausted_ && !s_.Rate.TypeBySteps)
    amount = s_.Balance - s_.Cost;
  s_.Cost += amount;
  s_.LastCharge = Now();
  coinsDue_ = true;
  if (amount != Money()) TConnectedUser::DebitUser(s_.IDUser, amount);
  finalBalance_ -= amount;
  const bool wireless = s_.ConncectionType == kConnectionHotspotLan ||
                        s_.ConncectionType == kConnectionRemoteLocation;
  TDbValue disable = user_->FieldByName("DisableWIFIPostPaid");
  if (wireless && s_.NavigationMode == 0 && !disable.IsNull() && disable.AsBoolean())
    db.ExecSQL("UPDATE Users Set WIFIAccess=0 Where IDUser=?", {s_.IDUser});
}

void TSessionClose::ChargeTraffic() {
  int64_t remaining = s_.AvailableKB - s_.GetTrafficKB();
  if ((exhausted_ && DisconnectOnZero()) || remaining < kLeastKB) remaining = 0;
  dmDBCommon->ExecSQL("UPDATE Users Set AvailableKB=? Where IDUser=?", {remaining, s_.IDUser});
}

void TSessionClose::ChargeTime() {
  TDateTime remaining = s_.AvailableTime - (Now() - s_.SessionStart);
  if ((exhausted_ && DisconnectOnZero()) || remaining <= kLeastTime) remaining = 0;
  dmDBCommon->ExecSQL("UPDATE Users Set AvailableTime=? Where IDUser=?",
                      {TDbParam::DateTime(remaining), s_.IDUser});
}

// A used-up prepaid ticket goes with its sessions; true when it went.
bool TSessionClose::TicketCleanUp() {
  if (Int(*user_, "UserType") != kUserTicket || Int(*user_, "NavigationMode") != 1) return false;
  const TServerConfig* c = ServerConfig.TryGet();
  const bool belowThreshold = c && c->ClearBelowThreshold && finalBalance_ <= c->ThresholdCredit;
  if (finalBalance_ > kTicketEmpty && !belowThreshold) return false;
  DeleteUserAndSessions(s_.IDUser);
  userDeleted_ = true;
  return true;
}

std::string TSessionClose::LogText() const {
  const TServerConfig* c = ServerConfig.TryGet();
  if (!c || !c->LogURL) return "Log disabled";
  bool fromGateway =
      s_.ConncectionType == kConnectionHotspotLan || s_.ConncectionType == kConnectionSecondLan;
  if (s_.ConncectionType == kConnectionRemoteLocation && LocationsManager.Exists())
    fromGateway = LocationsManager->GetDeviceType(s_.NASIdentifier) == kDeviceTypeLoggedByGateway;
  if (fromGateway && s_.Traffic()) return s_.Traffic()->DumpLogText();
  return s_.LogData;
}

TDbParam TSessionClose::MacValue() const {
  const bool wireless = s_.ConncectionType == kConnectionHotspotLan ||
                        s_.ConncectionType == kConnectionRemoteLocation;
  std::string mac;
  if (wireless && user_)
    mac = user_->FieldByName("MACAddress").AsString();
  else if (!wireless && workstation_)
    mac = workstation_->FieldByName("MacAddress").AsString();
  else
    mac = s_.MACAddress;
  if (mac.empty() && !wireless) return nullptr;
  return mac;
}

void TSessionClose::CloseSessionRow() {
  TdmDBCommon& db = *dmDBCommon;
  const TSqlDialect d = db.Dialect();
  const std::string set = "UPDATE Sessions Set EndDate=?, Cost=?, OpenedSession=?, MacAddress=?";
  const std::string where = " Where IDSession=?";
  const TDbParams values = {TDbParam::DateTime(Now()), s_.Cost, false, MacValue()};
  auto with = [&](std::initializer_list<TDbParam> more) {
    TDbParams all = values;
    all.insert(all.end(), more);
    return all;
  };
  const std::string log = LogText();
  if (log.empty()) {
    db.ExecSQL(set + where, with({s_.IDSession}));
    return;
  }
  try {
    TDbTransaction pieces(db.Connection());
    bool first = true;
    for (const std::string& piece : LogPieces(log, kLogPieceBytes)) {
      db.ExecSQL(set + ", Log=" + (first ? std::string("?") : Appended(d.Kind())) + where,
                 with({piece, s_.IDSession}));
      first = false;
    }
    pieces.Commit();
  } catch (const std::exception& e) {
    LogQuietly(std::string("DoLogout : the navigation log was not stored: ") + e.what());
    db.ExecSQL(set + where, with({s_.IDSession}));
  }
}

void TSessionClose::RecordCoins() {
  if (!coinsDue_ || s_.CoinAmount <= Money()) return;
  if (!GestoreCassa.Exists() || !GestoreCassa->EnsureOpen(kTillOperator, true, false)) return;
  const std::string who = s_.Name + " " + s_.LastName;
  GestoreCassa->RegisterOperation(kCheckoutCredit, s_.IDUser, kTillPaymentCash,
                                  ReplaceAll(Translate(311), "XXX", who), s_.CoinAmount,
                                  kTillOperator);
}

}  // namespace qw
