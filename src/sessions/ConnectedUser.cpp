#include "sessions/ConnectedUser.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/HtmlText.h"
#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "datastore/DbValue.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/FormatSettings.h"
#include "sessions/RadiusDisconnectSender.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

// RADIUS integer attributes are 32 bits unsigned.
constexpr int64_t kRadiusMax = 4294967295LL;

// Whole seconds from `from` to `to`; 0 when the clock went backwards.
int64_t WholeSecondsSince(TDateTime from, TDateTime to) {
  int64_t ms = std::llround((to - from) * kMillisecondsPerDay);
  return ms > 0 ? ms / 1000 : 0;
}

int64_t DaysToSeconds(TDateTime days) {
  return std::llround(days * kSecondsPerDay);
}

int64_t Capped(int64_t value) {
  return std::clamp<int64_t>(value, 0, kRadiusMax);
}

const TServerConfig* Config() {
  return ServerConfig.TryGet();
}

bool DisconnectOnZeroCredit() {
  const TServerConfig* config = Config();
  return config ? config->DisconnectionOnZeroCreditBalance : true;
}

// The currency symbol, a blank and the amount with two decimals.
std::string MoneyText(Money amount) {
  return FormatSettings().CurrencyString + " " + AmountToText(amount);
}

std::string HiddenField(const std::string& name, const std::string& value) {
  return "<input type=hidden name=" + name + " value='" + HtmlEscape(value) + "'>";
}

}  // namespace

std::string SpanText(TDateTime span) {
  if (span < 0) span = 0;
  double days = std::floor(span);
  std::string text = TimeToStr(span - days);
  if (days >= 1) text = std::to_string(static_cast<int64_t>(days)) + ":" + text;
  return text;
}

TConnectedUser::TConnectedUser() : LastSeen(Now()), traffic_(MakeSessionTraffic()) {}

TConnectedUser::~TConnectedUser() = default;

TDateTime TConnectedUser::GetResidualTime() const {
  return AvailableTime - (Now() - SessionStart);
}

int64_t TConnectedUser::GetTrafficKB() const {
  const int64_t bytes = TrafficoGeneratoByte;
  int64_t q = bytes / 1024, r = bytes % 1024;
  if (r < 0) {  // towards minus infinity, so r is in 0..1023
    q -= 1;
    r += 1024;
  }
  if (r > 512 || (r == 512 && (q & 1) != 0)) ++q;
  return q;
}

bool TConnectedUser::IsSIPRegistered() const {
  return Now() <= SIPRegistrationExpiration;
}

std::string TConnectedUser::GetVoIPPublicAddress() const {
  const TServerConfig* config = Config();
  if (config && config->SpecificaIndirizzoPubblico && !PublicHostName.empty())
    return PublicHostName;
  return GetPublicIPAddress();
}

TDateTime TConnectedUser::GetCreditTime(bool useResidual) const {
  Money credit = useResidual ? GetResidualCredit() : Balance;
  const auto& steps = Rate.Steps;
  const bool bySteps =
      Rate.TypeBySteps && BandIndex >= 0 && static_cast<size_t>(BandIndex) < steps.size();
  if (!bySteps) {
    if (Rate.HourlyCost == Money()) return kFreeCreditTime;
    return HoursForCredit(credit, Rate.HourlyCost);
  }
  size_t i = static_cast<size_t>(BandIndex);
  // What is left of the step in force, then each further step the credit pays for (the
  // last one perhaps only in part).
  TDateTime result = MinutesToDuration(steps[i].UpToMinutes) - (Now() - SessionStart);
  for (++i; credit > Money() && i < steps.size(); ++i) {
    credit -= steps[i].Cost;
    result += MinutesToDuration(int64_t{steps[i].UpToMinutes} - steps[i].FromMinutes);
  }
  if (credit > Money()) {
    if (Rate.HourlyCost == Money()) return kFreeCreditTime;
    result += HoursForCredit(credit, Rate.HourlyCost);
  }
  return result;
}

void TConnectedUser::WriteRunningCost(Money cost) const {
  dmDBCommon->ExecSQL("UPDATE Sessions Set Cost=?, EndDate=? Where IDSession=?",
                      {cost, TDbParam::DateTime(Now()), IDSession});
}

void TConnectedUser::DebitUser(int32_t idUser, Money amount) {
  // Rounded by the statement: the embedded database keeps REAL balances, and a debit
  // relative to one must leave four decimals behind it.
  dmDBCommon->ExecSQL("UPDATE Users Set Balance=" + dmDBCommon->Dialect().RoundMoney("Balance-?") +
                          " Where IDUser=?",
                      {amount, idUser});
}

void TConnectedUser::DebitBalance(Money amount) {
  TdmDBCommon& db = *dmDBCommon;
  TDbTransaction transaction(db.Connection());
  DebitUser(IDUser, amount);
  WriteRunningCost(Cost + amount);
  transaction.Commit();
  Cost += amount;
}

void TConnectedUser::ChargeAmount(Money amount) {
  DebitBalance(amount);
  VoIP.CostoTelefonataInCorso += amount;
}

TVoIPChargeResult TConnectedUser::ChargeVoIPCall() {
  TVoIPChargeResult result;
  const TDateTime now = Now();
  const bool prepaidStops = NavigationMode == 1 && DisconnectOnZeroCredit();
  const TInfoTariffaVoIP& tariffa = VoIP.Tariffa;
  if (tariffa.RateType) {
    const int64_t elapsed = WholeSecondsSince(VoIP.InizioTelefonataCorrente, now);
    // Every step begun is charged once; a step of no length makes the call one step.
    int64_t steps = tariffa.StepDuration > 0
                        ? (elapsed + tariffa.StepDuration - 1) / tariffa.StepDuration
                        : (elapsed > 0 ? 1 : 0);
    steps = std::min<int64_t>(steps, std::numeric_limits<int32_t>::max());
    const int64_t newSteps = std::max<int64_t>(steps - VoIP.StepsCharged, 0);
    const Money amount = tariffa.StepCost * newSteps;
    if (prepaidStops && GetResidualCredit() < amount) {
      VoIP.StepsCharged = static_cast<int32_t>(std::max<int64_t>(steps, VoIP.StepsCharged));
      result.exhausted = true;
      return result;
    }
    if (amount > Money()) {
      ChargeAmount(amount);
      result.charged = true;
    }
    VoIP.StepsCharged = static_cast<int32_t>(std::max<int64_t>(steps, VoIP.StepsCharged));
  } else {
    // By the second: the charge moves on by the seconds charged, so the fractions of a
    // second left over are charged by the next pass.
    const int64_t elapsed = WholeSecondsSince(VoIP.LastVoIPCharge, now);
    const Money amount = tariffa.MinutCost.Scaled(static_cast<double>(elapsed) / 60.0);
    if (amount > Money()) {
      ChargeAmount(amount);
      result.charged = true;
    }
    VoIP.LastVoIPCharge += static_cast<double>(elapsed) / kSecondsPerDay;
  }
  if (prepaidStops && GetResidualCredit() < Money()) result.exhausted = true;
  return result;
}

void TConnectedUser::StartVoIPCall() {
  const TDateTime now = Now();
  TDbRecord call;
  call.Set("IDUser", IDUser);
  call.Set("IDSession", IDSession);
  SetFieldBool(call, "SMS", false);
  call.Set("TelephoneNumber", VoIP.TelephoneNumber);
  call.Set("ZoneCode", VoIP.Tariffa.ZoneCode);
  call.Set("ZoneName", VoIP.Tariffa.ZoneName);
  call.Set("IDVoIPCarrier", VoIP.Provider.IDVoIPCarrier);
  call.Set("CustomerCost", Money());
  call.Set("RoutingCost", Money());
  call.Set("StartDate", TDbValue::FromDateTime(now));
  VoIP.IDCall = static_cast<int32_t>(dmDBCommon->InsertRecord("Calls", call));

  VoIP.InizioTelefonataCorrente = now;
  VoIP.TelefonataInCorso = true;
  VoIP.CostoTelefonataInCorso = Money();
  LastSeen = now;
  if (VoIP.Tariffa.ResponseCharge > Money()) {
    DebitBalance(VoIP.Tariffa.ResponseCharge);
    VoIP.CostoTelefonataInCorso = VoIP.Tariffa.ResponseCharge;
  }
  VoIP.LastVoIPCharge = now;
  VoIP.StepsCharged = 0;
  NotifyManagers(kSectionsCallStarted);
}

void TConnectedUser::EndVoIPCall() {
  bool charged = ChargeVoIPCall().charged;
  auto row = dmDBCommon->NewQuery("Select * From Calls Where IDCall=?", {VoIP.IDCall});
  row->Open();
  const bool found = !row->Eof();
  int64_t duration = 0;
  if (found) {
    duration = WholeSecondsSince(row->FieldByName("StartDate").AsDateTime(), Now());
    const TVoipProvider& carrier = VoIP.Provider;
    Money routing =
        carrier.ResponseCharge + carrier.MinutCost.Scaled(static_cast<double>(duration) / 60.0);
    dmDBCommon->ExecSQL(
        "UPDATE Calls Set CustomerCost=?,RoutingCost=?,EndDate=? Where IDCall=?",
        {VoIP.CostoTelefonataInCorso, routing, TDbParam::DateTime(Now()), VoIP.IDCall});
  }
  row.reset();

  VoIP.TelefonataInCorso = false;
  ++VoIP.TelefonateCompletate;
  VoIP.CallID.clear();
  VoIP.AckText.clear();
  LastSeen = Now();

  const TServerConfig* config = Config();
  const int64_t shortest = config ? config->DurataMinimaTelefonate : 5;
  if (found && duration < shortest) {
    dmDBCommon->ExecSQL("Delete From Calls Where IDCall=?", {VoIP.IDCall});
    --VoIP.TelefonateCompletate;
    DebitBalance(-VoIP.CostoTelefonataInCorso);
    charged = true;
  }
  NotifyManagers(charged ? kSectionsCallCharged : kSectionVoIPCalls);
}

TRadiusLimits TConnectedUser::GetRadiusLimits() const {
  TRadiusLimits limits;
  if (traffic_) {
    auto bits = [](const TSessionTraffic::TBandLimit& limit) {
      return limit.limited ? Capped(int64_t{limit.band} * 8192) : 0;
    };
    limits.UploadBitsPerSecond = bits(traffic_->UploadLimit());
    limits.DownloadBitsPerSecond = bits(traffic_->DownloadLimit());
  }
  if (NavigationMode == 1)
    limits.SessionTimeout = std::max<int64_t>(DaysToSeconds(GetCreditTime(false)), 0);
  else if (NavigationMode == 4)
    limits.SessionTimeout = std::max<int64_t>(DaysToSeconds(AvailableTime), 0);
  if (NavigationMode == 2)
    limits.TrafficLimit = Capped(AvailableKB > kRadiusMax / 1024 ? kRadiusMax : AvailableKB * 1024);
  const TServerConfig* config = Config();
  const int64_t minutes = config ? config->DisconnectMinutes : 5;
  limits.IdleTimeout = std::max<int64_t>(minutes * 60, 0);
  return limits;
}

void TConnectedUser::SendRADIUSDisconnectMessage() {
  try {
    const std::shared_ptr<TRadiusDisconnectSender> sender = RadiusDisconnectSender.Get();
    if (!sender) {
      LogServerError("RADIUS Disconnect-Request not available yet\r\n[SendRADIUSDisconnectMessage]",
                     kLogNotice);
      return;
    }
    TDisconnectRequest request;
    request.NASIdentifier = NASIdentifier;
    request.UserName = UserType == 1 ? "PREPAIDTICKET" + Login : Login;
    request.IP = IP;
    if (sender->SendDisconnect(request)) DisconnectSent = true;
  } catch (const std::exception& e) {
    try {
      LogServerError(
          " " + ExceptionClassName(e) + ":" + e.what() + "\r\n[SendRADIUSDisconnectMessage]",
          kLogError);
    } catch (...) {
      // The log itself failed; nothing is left to tell.
    }
  }
}

std::string TConnectedUser::GetPostLogoutInfo(int32_t language) const {
  switch (NavigationMode) {
    case 0:
    case 1: {
      std::string text = TranslateIn(245, language) + " : " + MoneyText(Cost);
      if (NavigationMode == 1)
        text += "<BR>" + TranslateIn(246, language) + " : " + MoneyText(Balance - Cost);
      return text;
    }
    case 2:
      return TranslateIn(493, language) + " : " +
             KBytesToText(static_cast<double>(std::max<int64_t>(GetResidualKB(), 0)));
    case 3:
      return TranslateIn(494, language) + " : " + DateToStr(FlatEndDate);
    case 4:
      return TranslateIn(492, language) + " : " + SpanText(GetResidualTime());
    case 5:
      return TranslateIn(197, language) + " : " + SpanText(Now() - SessionStart);
    default:
      return {};
  }
}

std::string TConnectedUser::GetPayPalButtonHtml(const std::string& itemName,
                                                const std::string& statusText,
                                                const std::string& amountText,
                                                const std::string& extraStatusText,
                                                const std::string& returnURL,
                                                const std::string& extraNotifyText) const {
  const TServerConfig* config = Config();
  const std::string business = config ? config->EmailAccount : std::string();
  const std::string urlOk = config ? config->URLReturnOK : std::string();
  const std::string urlKo = config ? config->URLReturnKO : std::string();
  const std::string currency = config ? config->Currency : std::string();

  std::string html = "<input type=hidden name=cmd value=_xclick>" +
                     HiddenField("business", business) + HiddenField("amount", amountText) +
                     "<input type=hidden name=item_number value=1>"
                     "<input type=hidden name=no_shipping value=1>";
  std::string back =
      returnURL.empty() ? urlOk + "?status=" + statusText + "+&" + extraStatusText : returnURL;
  html += HiddenField("return", back);
  html += HiddenField("cancel_return", urlKo);
  html += HiddenField("notify_url", "http://" + GetPublicIPAddress() + "/paypalipn.htm?Username=" +
                                        URLEncode(Login, false) + "&" + extraNotifyText);
  html += "<input type=hidden name=no_note value=1>";
  html += HiddenField("currency_code", currency);
  html += "<input type=hidden name=bn value=PP-BuyNowBF>";
  html += HiddenField("item_name", itemName);
  html += HiddenField("first_name", Name);
  html += HiddenField("last_name", LastName);
  html += HiddenField("address1", Address);
  html += HiddenField("zip", ZIPCODE);
  html += HiddenField("city", City);
  html += HiddenField("night_phone_a", Telephone);
  html += HiddenField("email", Email);
  html += HiddenField("province", Province);
  html += HiddenField("state", Country);
  return html;
}

}  // namespace qw
