#include "sessions/SmsRegistration.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SmsSending.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DbConnection.h"
#include "datastore/DbQuery.h"
#include "datastore/RecordLookups.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "sessions/ConnectionManager.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

using namespace std::chrono_literals;

constexpr int32_t kTextNoSms = 1074;
constexpr int32_t kTextLoginTaken = 1075;
constexpr const char* kItalianOnly =
    "Per la registrazione è necessario utilizzare un numero di Cellulare italiano !";
constexpr const char* kBadNumber = "Invalid mobile phone number !";
constexpr const char* kBadField = "Error in the registration process !";

// The fields of a registration by SMS.
constexpr const char* kFields[] = {
    "MobilePhone", "CodiceRicarica", "Name", "LastName", "DataDiNascita", "Telephone",      "EMail",
    "Address",     "Country",        "City", "ZIPCODE",  "Province",      "ConncectionType"};

TFailureThrottle::TTime ProgramTime() {
  return TFailureThrottle::TTime(std::llround(Now() * kMillisecondsPerDay));
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
}

bool Hotspot(const TEnStringList& values) {
  const std::string kind(ascii::Trim(values.StringValue("ConncectionType", true)));
  return kind == "1" || kind == "3";
}

}  // namespace

bool HasControlCharacters(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

TMobileNumber CleanMobileNumber(std::string_view raw, bool onlyItalian) {
  TMobileNumber r;
  std::string n(raw);
  ReplaceAll(n, "+39", "");
  if (n.starts_with("0039")) n.erase(0, 4);
  std::string compact;
  for (char c : n)
    if (c != ' ') compact += c;
  if (onlyItalian && (compact.find('+') != std::string::npos || compact.starts_with("00"))) {
    r.refusal = kItalianOnly;
    return r;
  }
  const size_t digitsFrom = compact.starts_with('+') ? 1 : 0;
  const size_t digits = compact.size() - digitsFrom;
  bool ok = digits >= 3 && digits <= 20;
  for (size_t i = digitsFrom; ok && i < compact.size(); ++i) ok = ascii::IsDigit(compact[i]);
  if (!ok) {
    r.refusal = kBadNumber;
    return r;
  }
  r.number = compact;
  return r;
}

// --- limits --------------------------------------------------------------------------------

TSmsLimits::TSmsLimits()
    : byRequester_({}),
      byNumber_({}),
      all_({}),
      log_(1h, [](const std::string& line) { LogQuietly(line, 1); }) {
  SetSettings({});  // the default limits are those of TSettings
}

void TSmsLimits::SetSettings(const TSettings& s) {
  byRequester_.SetSettings({s.perRequesterPerHour, 1h, 1h, 4096});
  byNumber_.SetSettings({s.perNumberPerDay, 24h, 24h, 4096});
  all_.SetSettings({s.perHour, 1h, 1h, 1});
}

bool TSmsLimits::Take(const std::string& requester, const std::string& number) {
  const TFailureThrottle::TTime now = ProgramTime();
  const char* refused = nullptr;
  if (all_.Blocked("all", now))
    refused = "SMS refused: the hourly limit of all SMS is reached (SmsPerHour)";
  else if (byRequester_.Blocked(requester, now))
    refused = "SMS refused: a requester reached its hourly limit (SmsPerRequesterPerHour)";
  else if (byNumber_.Blocked(number, now))
    refused = "SMS refused: a number reached its daily limit (SmsPerNumberPerDay)";
  if (refused) {
    log_.Note(refused, std::string(refused) + ", last from " + requester);
    return false;
  }
  all_.Failed("all", now);
  byRequester_.Failed(requester, now);
  byNumber_.Failed(number, now);
  return true;
}

// --- jobs ----------------------------------------------------------------------------------

TPeerJobs::TPeerJobs() : worker_([this](std::stop_token stop) { Work(stop); }) {}

TPeerJobs::~TPeerJobs() {
  {
    std::lock_guard lock(mutex_);
    jobs_.clear();
  }
  worker_.request_stop();
}

bool TPeerJobs::Push(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= kCapacity) return false;
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
  return true;
}

bool TPeerJobs::WaitIdle(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return jobs_.empty() && !busy_; });
}

void TPeerJobs::Work(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    try {
      job(stop);
    } catch (const std::exception& e) {
      LogQuietly(std::string("SMS job failed : ") + e.what(), 0);
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

bool TakeServerLock(ServerLockHold& hold, std::stop_token stop) {
  return TakeServerLockUnless(hold, [&stop] { return stop.stop_requested(); });
}

// --- registration --------------------------------------------------------------------------

bool TConnectionManager::PrepareSmsRegistration(TSmsRegistration& r) {
  AssertServerLockHeld();
  const TServerConfig& c = *ServerConfig;
  auto refuse = [&](const std::string& text) {
    r.reply = "ErrorMsg=" + text;
    return false;
  };
  if (c.AvailableSMS <= 0) return refuse(Translate(kTextNoSms));
  for (const char* field : kFields)
    if (HasControlCharacters(r.values.StringValue(field, true))) return refuse(kBadField);
  const TMobileNumber phone =
      CleanMobileNumber(r.values.StringValue("MobilePhone", true), c.OnlyItalianNumber);
  if (!phone.refusal.empty()) return refuse(phone.refusal);
  r.number = phone.number;
  r.login = phone.number;
  if (LoginUsedByOtherUser(r.login, 0)) return refuse(Translate(kTextLoginTaken));
  const std::string code = r.values.StringValue("CodiceRicarica", true);
  if (!code.empty()) {
    std::string message;
    Money amount;
    if (!UsePrepaidRecharge(0, code, message, amount, CurrentLanguage, true, r.requester,
                            "sms:" + r.login))
      return refuse(message);
  }
  if (!smsLimits_.Take(r.requester, r.number)) return refuse(Translate(kTextNoSms));
  r.password = RandomAccessCode();
  r.sender = c.SMSSender;
  r.text = c.SMSText;
  ReplaceAll(r.text, "%LOGIN%", r.login);
  ReplaceAll(r.text, "%PASSWORD%", r.password);
  std::erase(r.text, '\n');
  return true;
}

bool TConnectionManager::SendRegistrationSms(TSmsRegistration& r) {
  std::string error;
  const bool answered = SendSms(r.sender, r.number, r.text, error);
  if (!answered || !error.empty()) {
    r.reply = "ErrorMsg=" + error;
    return false;
  }
  r.sent = true;
  return true;
}

void TConnectionManager::FinishSmsRegistration(TSmsRegistration& r) {
  AssertServerLockHeld();
  const TServerConfig& c = *ServerConfig;
  const TEnStringList& v = r.values;
  r.reply.clear();
  try {
    // Someone may have taken the login, or the code, while the SMS went out.
    if (LoginUsedByOtherUser(r.login, 0)) {
      r.reply = "ErrorMsg=" + Translate(kTextLoginTaken);
      return;
    }
    const bool hotspot = Hotspot(v);
    TDbRecord u;
    InitNewUserDefaults(u);
    u.Set("Password", r.password);
    u.Set("PasswordMD5", ComputePasswordMD5(r.password));
    u.Set("Login", r.login);
    u.Set("MobilePhone", r.number);
    SetFieldBool(u, "RegisteredBySMS", true);
    std::string name = v.StringValue("Name", true);
    std::string lastName = v.StringValue("LastName", true);
    if (name.empty() && lastName.empty()) lastName = r.login;
    u.Set("Name", name);
    u.Set("LastName", lastName);
    const std::string born = v.StringValue("DataDiNascita", true);
    TDateTime bornDate = 0;
    if (born.size() >= 8 && TryStrToDate(born, bornDate))
      u.Set("BornDate", TDbValue::FromDateTime(bornDate));
    for (const char* field :
         {"Telephone", "EMail", "Address", "Country", "City", "ZIPCODE", "Province"})
      u.Set(field, v.StringValue(field, true));
    u.Set("IDVoIPWeeklyRatePlan", c.IDVoIPDefaultWeeklyRatePlan);
    const int32_t plan = hotspot ? c.IDWIFIWeeklyRatePlan : c.IDWeeklyRatePlan;
    const int32_t mode = hotspot ? c.WIFINavigationMode : c.WiredNavigationMode;
    u.Set("IDGroup", hotspot ? c.IDWIFIGroup : c.IDGroup);
    u.Set("IDWeeklyRatePlan", plan);
    u.Set("IDWIFIWeeklyRatePlan", plan);
    u.Set("NavigationMode", mode);
    u.Set("Balance", (hotspot ? c.InitialBalanceWIFI : c.InitialBalanceWired).ToDouble());
    int32_t subscription = 0;
    if (hotspot ? c.UseInitialSubscriptionWIFI : c.UseInitialSubscriptionWired)
      subscription = hotspot ? c.IDInitialSubscriptionWIFI : c.IDInitialSubscriptionWired;

    TDbTransaction t(dmDBCommon->Connection());
    const int32_t id = static_cast<int32_t>(dmDBCommon->InsertRecord("Users", u));
    const std::string code = v.StringValue("CodiceRicarica", true);
    if (!code.empty()) {
      std::string message;
      Money amount;
      // Used in the account's transaction: a code taken meanwhile takes no account with it.
      if (!UsePrepaidRecharge(id, code, message, amount, CurrentLanguage, false, r.requester,
                              "sms:" + r.login)) {
        r.reply = "ErrorMsg=" + message;
        return;
      }
    }
    if (subscription > 0 && (mode == 2 || mode == 3 || mode == 4))
      AssignSubscription(id, subscription);
    t.Commit();
    r.reply = "OK";
    if (!hotspot) NotifyManagers(kSectionAccounts | kSectionClientsAndServers);
  } catch (const std::exception& e) {
    LogServerError(std::string("Registration by SMS failed : ") + e.what() + "\r\n[RegisterBySMS]",
                   0);
    r.reply.clear();
  }
  if (r.reply.empty()) r.reply = "ErrorMsg=";
}

std::string TConnectionManager::RegisterBySMS(const TEnStringList& values,
                                              const std::string& requester) {
  TSmsRegistration r;
  r.values = values;
  r.requester = requester;
  {
    ServerLockGuard lock(ServerLock());
    if (!PrepareSmsRegistration(r)) return r.reply;
  }
  if (!SendRegistrationSms(r)) return r.reply;
  ServerLockGuard lock(ServerLock());
  FinishSmsRegistration(r);
  return r.reply;
}

}  // namespace qw
