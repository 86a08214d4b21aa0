#include "sessions/ConnectionManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/EngineTexts.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MsgText.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/DbValue.h"
#include "datastore/RecordLookups.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "sessions/GatewayLinks.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/LocationsManager.h"
#include "sessions/RadiusDecisions.h"
#include "sessions/SessionClose.h"
#include "sessions/SocketsManager.h"
#include "sessions/WebServerSwitch.h"

namespace qw {

ProgramInstance<TConnectionManager> ConnectionManager("ConnectionManager");

namespace {

// A console's order to log a customer in stays valid this long.
constexpr double kForcedOrderDays = 120.0 / kSecondsPerDay;
constexpr int32_t kUserTemporary = 3;

void LogFailure(const std::exception& e, const char* label) {
  LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[" + label + "]");
}

// Whole minutes of a span, counted from whole milliseconds so that a date's rounding does
// not take a minute off.
int64_t WholeMinutes(TDateTime span) {
  const int64_t ms = std::llround(span * kMillisecondsPerDay);
  return ms / 60000;
}

int32_t CurrentLanguageIndex() {
  return CurrentLanguage.load();
}

}  // namespace

std::string MacKey(std::string_view mac) {
  std::string key;
  key.reserve(12);
  for (char c : mac)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
      key += ascii::ToUpper(c);
  return key;
}

TConnectionManager::TConnectionManager(EventLoop* loop)
    : loop_(loop),
      rechargeLog_(std::chrono::minutes(1), [](const std::string& line) { LogQuietly(line, 1); }) {
  if (const TServerConfig* config = ServerConfig.TryGet()) {
    TLoginThrottle::TSettings s;
    s.failuresPerWorkstation = config->LoginFailuresPerWorkstation;
    s.failuresPerLogin = config->LoginFailuresPerLogin;
    s.windowSeconds = config->LoginFailuresWindowSeconds;
    s.blockSeconds = config->LoginBlockSeconds;
    s.maxBlockSeconds = config->LoginMaxBlockSeconds;
    throttle_.SetSettings(s);
    rechargeThrottle_.SetSettings(s);
    smsLimits_.SetSettings(
        {config->SmsPerRequesterPerHour, config->SmsPerNumberPerDay, config->SmsPerHour});
  }
  if (loop_) {
    chargingTimer_ = std::make_unique<EventLoop::Timer>(*loop_, ChargingInterval(),
                                                        [this] { EffettuaAddebiti(); });
    const std::chrono::milliseconds stillConnected(kStillConnectedInterval.count() *
                                                   IdleMinute().count() / 60000);
    stillConnectedTimer_ = std::make_unique<EventLoop::Timer>(*loop_, stillConnected,
                                                              [this] { CheckStillConnected(); });
  }
  SetActive(false);
  Suspended = false;
}

TConnectionManager::~TConnectionManager() {
  stillConnectedTimer_.reset();
  chargingTimer_.reset();
}

std::chrono::milliseconds TConnectionManager::ChargingInterval() {
  // Test-only: the end-to-end tests run the pass every few hundred milliseconds.
  const char* text = std::getenv("QW_TEST_CHARGING_INTERVAL_MS");
  if (!text || !*text) return kChargingInterval;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms < 50 || ms > kChargingInterval.count()) return kChargingInterval;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds TConnectionManager::IdleMinute() {
  // Test-only: the end-to-end tests see a remote session go idle in seconds.
  constexpr std::chrono::milliseconds kMinute{60000};
  const char* text = std::getenv("QW_TEST_IDLE_MINUTE_MS");
  if (!text || !*text) return kMinute;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms < 100 || ms > kMinute.count()) return kMinute;
  return std::chrono::milliseconds(ms);
}

// --- servers ---------------------------------------------------------------------------

void TConnectionManager::SetServers(std::unique_ptr<TSwitchableServer> auth,
                                    std::unique_ptr<TSwitchableServer> acct,
                                    std::unique_ptr<TSwitchableServer> logReceiver) {
  radiusAuth_ = std::move(auth);
  radiusAcct_ = std::move(acct);
  logReceiver_ = std::move(logReceiver);
}

void TConnectionManager::SetRadiusServers(std::unique_ptr<TSwitchableServer> auth,
                                          std::unique_ptr<TSwitchableServer> acct) {
  radiusAuth_ = std::move(auth);
  radiusAcct_ = std::move(acct);
}

void TConnectionManager::SetActive(bool active) {
  for (TSwitchableServer* server : {radiusAuth_.get(), radiusAcct_.get()}) {
    if (!server) continue;
    try {
      server->SetActive(active);
    } catch (const std::exception&) {
      LogQuietly("Error opening " + std::to_string(server->Port()) + " UDP port !");
    }
  }
  if (logReceiver_) logReceiver_->SetActive(active);
  if (active) {
    if (auto web = WebServerSwitch.Get()) web->StartIfNeeded();
  }
}

void TConnectionManager::Shutdown() {
  if (radiusAuth_) radiusAuth_->SetActive(false);
  if (radiusAcct_) radiusAcct_->SetActive(false);
  if (logReceiver_) logReceiver_->SetActive(false);
}

// --- the list --------------------------------------------------------------------------

TConnectionManager::TKeys TConnectionManager::KeysOf(const TConnectedUser& s) {
  TKeys k;
  k.idUser = s.IDUser;
  k.idWorkstation = s.IDWorkstation;
  k.login = ascii::LowerCase(s.Login);
  k.ip = s.IP;
  k.mac = MacKey(s.MACAddress);
  k.hostOctet = s.HostOctet;
  return k;
}

void TConnectionManager::IndexEntry(const TEntry& e) {
  TConnectedUser* s = e.session.get();
  byUser_.emplace(e.keys.idUser, s);
  byWorkstation_.emplace(e.keys.idWorkstation, s);
  byLogin_.emplace(e.keys.login, s);
  if (!e.keys.ip.empty()) byIP_.emplace(e.keys.ip, s);
  if (!e.keys.mac.empty()) byMAC_.emplace(e.keys.mac, s);
  if (e.keys.hostOctet != 0) byOctet_.emplace(e.keys.hostOctet, s);
}

namespace {

template <class K>
void EraseFrom(std::unordered_multimap<K, TConnectedUser*>& index, const K& key,
               const TConnectedUser* s) {
  auto [first, last] = index.equal_range(key);
  for (auto it = first; it != last; ++it)
    if (it->second == s) {
      index.erase(it);
      return;
    }
}

}  // namespace

void TConnectionManager::UnindexEntry(const TEntry& e) {
  const TConnectedUser* s = e.session.get();
  EraseFrom(byUser_, e.keys.idUser, s);
  EraseFrom(byWorkstation_, e.keys.idWorkstation, s);
  EraseFrom(byLogin_, e.keys.login, s);
  EraseFrom(byIP_, e.keys.ip, s);
  EraseFrom(byMAC_, e.keys.mac, s);
  EraseFrom(byOctet_, static_cast<int32_t>(e.keys.hostOctet), s);
}

int TConnectionManager::Add(std::unique_ptr<TConnectedUser> session) {
  AssertServerLockHeld();
  TEntry e;
  e.handle = nextHandle_++;
  e.keys = KeysOf(*session);
  e.session = std::move(session);
  const int index = Count();
  position_[e.session.get()] = index;
  byHandle_[e.handle] = e.session.get();
  IndexEntry(e);
  sessions_.push_back(std::move(e));
  return index;
}

std::unique_ptr<TConnectedUser> TConnectionManager::Remove(int index) {
  AssertServerLockHeld();
  TEntry& e = sessions_.at(index);
  UnindexEntry(e);
  byHandle_.erase(e.handle);
  position_.erase(e.session.get());
  std::unique_ptr<TConnectedUser> session = std::move(e.session);
  sessions_.erase(sessions_.begin() + index);
  for (int i = index; i < Count(); ++i) position_[sessions_[i].session.get()] = i;
  return session;
}

void TConnectionManager::Reindex(int index) {
  AssertServerLockHeld();
  TEntry& e = sessions_.at(index);
  UnindexEntry(e);
  e.keys = KeysOf(*e.session);
  IndexEntry(e);
}

TConnectedUser* TConnectionManager::FindByHandle(TSessionHandle handle) const {
  auto it = byHandle_.find(handle);
  return it == byHandle_.end() ? nullptr : it->second;
}

int TConnectionManager::IndexOfHandle(TSessionHandle handle) const {
  return PositionOf(FindByHandle(handle));
}

int TConnectionManager::PositionOf(const TConnectedUser* s) const {
  if (!s) return -1;
  auto it = position_.find(s);
  return it == position_.end() ? -1 : it->second;
}

template <class K>
int TConnectionManager::FirstOf(const TIndex<K>& index, const K& key) const {
  int best = -1;
  auto [first, last] = index.equal_range(key);
  for (auto it = first; it != last; ++it) {
    int p = PositionOf(it->second);
    if (p >= 0 && (best < 0 || p < best)) best = p;
  }
  return best;
}

// --- lookups ---------------------------------------------------------------------------

int TConnectionManager::IndexOfUser(int32_t idUser) const {
  return FirstOf(byUser_, idUser);
}

int TConnectionManager::IndexOfWorkstation(int32_t idWorkstation) const {
  return FirstOf(byWorkstation_, idWorkstation);
}

int TConnectionManager::IndexOfLogin(std::string_view login) const {
  return FirstOf(byLogin_, ascii::LowerCase(login));
}

int TConnectionManager::IndexOfIP(std::string_view ip) const {
  return FirstOf(byIP_, std::string(ip));
}

int TConnectionManager::IndexOfLocationIP(std::string_view nasIdentifier,
                                          std::string_view ip) const {
  int best = -1;
  auto [first, last] = byIP_.equal_range(std::string(ip));
  for (auto it = first; it != last; ++it) {
    const TConnectedUser& s = *it->second;
    if (s.ConncectionType != 3 || !ascii::EqualsIgnoreCase(s.NASIdentifier, nasIdentifier))
      continue;
    int p = PositionOf(it->second);
    if (p >= 0 && (best < 0 || p < best)) best = p;
  }
  return best;
}

int TConnectionManager::IndexOfMAC(const std::array<uint8_t, 6>& mac) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  for (uint8_t b : mac) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return FirstOf(byMAC_, key);
}

int TConnectionManager::IndexOfMACText(std::string_view mac) const {
  std::string key = MacKey(mac);
  return key.size() == 12 ? FirstOf(byMAC_, key) : -1;
}

int TConnectionManager::IndexOfHostOctet(uint8_t octet) const {
  return octet == 0 ? -1 : FirstOf(byOctet_, static_cast<int32_t>(octet));
}

int TConnectionManager::IndexOfHost(std::string_view host) const {
  TSocketsManager* server = SocketsManager.TryGet();
  if (!server) return -1;
  int32_t id = server->FindWorkstationByHost(host);
  return id > 0 ? IndexOfWorkstation(id) : -1;
}

int TConnectionManager::IndexOfCallID(std::string_view callId) const {
  if (callId.empty()) return -1;
  for (int i = 0; i < Count(); ++i)
    if (Session(i).VoIP.TelefonataInCorso && Session(i).VoIP.CallID == callId) return i;
  return -1;
}

int32_t TConnectionManager::SessionIDOfUser(int32_t idUser) const {
  int i = IndexOfUser(idUser);
  return i >= 0 ? Session(i).IDSession : 0;
}

int32_t TConnectionManager::LanguageOfUser(int32_t idUser) const {
  int i = IndexOfUser(idUser);
  return i >= 0 ? Session(i).Language : CurrentLanguageIndex();
}

int32_t TConnectionManager::GetRatePlanOfUser(int32_t idUser, int32_t defaultPlan) const {
  int i = IndexOfUser(idUser);
  return i >= 0 ? Session(i).IDWeeklyRatePlan : defaultPlan;
}

// --- sessions --------------------------------------------------------------------------

void TConnectionManager::OrderForcedLogin(int32_t idWorkstation, int32_t idUser) {
  AssertServerLockHeld();
  const TDateTime now = Now();
  std::erase_if(forcedOrders_, [&](const TForcedOrder& o) {
    return o.until < now || (o.idWorkstation == idWorkstation && o.idUser == idUser);
  });
  forcedOrders_.push_back({idWorkstation, idUser, now + kForcedOrderDays});
}

bool TConnectionManager::TakeForcedLoginOrder(int32_t idWorkstation, int32_t idUser) {
  AssertServerLockHeld();
  const TDateTime now = Now();
  for (auto it = forcedOrders_.begin(); it != forcedOrders_.end(); ++it) {
    if (it->idWorkstation != idWorkstation || it->idUser != idUser) continue;
    bool valid = !(it->until < now);
    forcedOrders_.erase(it);
    return valid;
  }
  return false;
}

// Every end of a session comes here. A running call is ended and charged first; the
// close itself (TSessionClose) is one transaction, so a failure leaves the session open
// and the balance as it was.
bool TConnectionManager::DoLogout(int index, bool remove, bool exhausted, std::string& text) {
  AssertServerLockHeld();
  TConnectedUser& s = Session(index);
  bool userDeleted = false;
  try {
    if (s.VoIP.TelefonataInCorso) {
      HangUpSessionCall(s);
      s.EndVoIPCall();
    }
    TSessionClose close(s, exhausted);
    close.Run();
    userDeleted = close.UserDeleted();
  } catch (const std::exception& e) {
    LogQuietly(std::string("DoLogout :") + e.what());
    return false;
  }
  if (!remove) return true;
  int32_t releasedFlags = s.InfoFlags & kMaskSessionEnd;
  try {
    if (!userDeleted && s.UserType == kUserTemporary) DeleteUserAndSessions(s.IDUser);
    TSessionFlagsInfo info;
    info.IDWorkstation = s.IDWorkstation;
    info.ConncectionType = s.ConncectionType;
    info.NavigationMode = s.NavigationMode;
    info.ResidualCredit = s.GetResidualCredit();
    if (GestorePostazioni.Exists()) GestorePostazioni->UpdateSessionFlags(info);
    auto after = dmDBCommon->NewQuery("Select InfoFlags From Workstations Where IDWorkstation=?",
                                      {s.IDWorkstation});
    after->Open();
    if (!after->Eof())
      releasedFlags = static_cast<int32_t>(after->FieldByName("InfoFlags").AsInteger());
  } catch (const std::exception& e) {
    // The session row is closed: the session leaves the list whatever the workstation says.
    LogQuietly(std::string("DoLogout :") + e.what());
  }
  text = "PostLogoutInfo=" + s.GetPostLogoutInfo(s.Language) +
         "\r\nInfoFlags=" + std::to_string(releasedFlags);
  Remove(index);
  return true;
}

void TConnectionManager::LogoutUser(int32_t idUser, const std::string& prefix, std::string& text) {
  ServerLockGuard lock(ServerLock());
  try {
    int i = IndexOfUser(idUser);
    if (i < 0) return;
    const int32_t workstation = Session(i).IDWorkstation;
    const int32_t type = Session(i).IDWorkstationType;
    if (!DoLogout(i, true, false, text)) return;
    if (!prefix.empty() && (type == kWorkstationPC || type == kWorkstationKiosk))
      if (TSocketsManager* server = SocketsManager.TryGet())
        server->SendToWorkstation(workstation, prefix + "\r\n" + text);
  } catch (const std::exception& e) {
    LogFailure(e, "LogoutByIDUtente");
  }
}

// A session that cannot be closed stays open (its row is closed by the next start-up
// clean-up); the others are still closed.
void TConnectionManager::LogoutAll() {
  ServerLockGuard lock(ServerLock());
  int i = 0;
  while (i < Count()) {
    try {
      std::string text;
      if (!DoLogout(i, true, false, text)) ++i;
    } catch (const std::exception& e) {
      LogFailure(e, "LogOutAll");
      ++i;
    }
  }
}

bool TConnectionManager::LogoutFromWorkstation(int32_t idUser, std::string& reply) {
  AssertServerLockHeld();
  int i = IndexOfUser(idUser);
  if (i < 0) {
    reply = "ErrorMsg=" + Translate(250) + " !";
    return false;
  }
  const TConnectedUser& s = Session(i);
  if (s.NavigationMode == 0)
    NotifyConsoles(s.ConncectionType == 1 || s.ConncectionType == 3 ? kNotifyPostPaidLogoutWiFi
                                                                    : kNotifyPostPaidLogout,
                   s.IDUser, "");
  std::string text;
  if (!DoLogout(i, true, false, text)) {
    reply = "ErrorMsg=" + Translate(249);
    return false;
  }
  reply = text;
  return true;
}

void TConnectionManager::LogoutIfCreditExhausted(int32_t idUser) {
  AssertServerLockHeld();
  const TServerConfig* config = ServerConfig.TryGet();
  if (config && !config->DisconnectionOnZeroCreditBalance) return;
  const int i = IndexOfUser(idUser);
  if (i < 0) return;
  const TConnectedUser& s = Session(i);
  if (s.NavigationMode != 1 || s.GetResidualCredit() >= Money() ||
      s.ConncectionType == kConnectionRemoteLocation)
    return;
  const int32_t kind = s.ConncectionType;
  const int32_t workstation = s.IDWorkstation;
  std::string text;
  if (!DoLogout(i, true, false, text)) return;
  if (kind == kConnectionWired || kind == kConnectionSecondLan) {
    if (TSocketsManager* server = SocketsManager.TryGet())
      server->SendToWorkstation(workstation, "TipoMessaggio=20\r\n" + text);
  } else {
    CustomersNetworkChanged();
  }
}

void TConnectionManager::SendToUser(int32_t idUser, const std::string& text) {
  int i = IndexOfUser(idUser);
  if (i < 0) return;
  if (TSocketsManager* server = SocketsManager.TryGet())
    server->SendToWorkstation(Session(i).IDWorkstation, text);
}

void TConnectionManager::GetUserStatus(int32_t idUser, std::string& text) {
  int i = IndexOfUser(idUser);
  if (i < 0) {
    auto q = dmDBCommon->NewQuery("Select Balance From Users Where IDUser=?", {idUser});
    q->Open();
    text = q->Eof() ? std::string()
                    : "CreditoCorrente=" + q->FieldByName("Balance").AsString() +
                          "\r\nConnesso=FALSE\r\n";
    return;
  }
  TConnectedUser& s = Session(i);
  s.LastSeen = Now();
  auto lowLine = [](bool low) {
    return std::string("CreditoInEsaurimento=") + (low ? "True" : "False");
  };
  const Money residual = s.GetResidualCredit();
  if (s.NavigationMode == 5 || s.RechargeMode) {
    text = "Gratis=True";
  } else if (s.NavigationMode == 0) {
    text = "Cost=" + AmountToText(s.Cost) + "\r\n";
  } else if (s.NavigationMode == 1) {
    text = "Cost=" + AmountToText(s.Cost) + "\r\nCreditoCorrente=" + AmountToText(residual) +
           "\r\nTempoResiduo=" + DateTimeToMsgText(s.GetCreditTime(true)) + "\r\n" +
           lowLine(CreditLow(s));
  } else if (s.NavigationMode == 2) {
    text = "TrafficoGenerato=" + std::to_string(s.GetTrafficKB()) +
           "\r\nAvailableKB=" + std::to_string(s.GetResidualKB()) + "\r\n" + lowLine(CreditLow(s));
  } else if (s.NavigationMode == 4) {
    text = "TempoDisponibileIniziale=" + DateTimeToMsgText(s.AvailableTime) + "\r\n" +
           lowLine(CreditLow(s));
  } else if (s.NavigationMode == 3) {
    text = "Scadenza=" + FloatToIntText(s.FlatEndDate) + "\r\n";
  }
  text += "\r\nConnesso=TRUE";
  if (ascii::FindIgnoreCase(text, "CreditoInEsaurimento=True") != std::string::npos &&
      !s.CreditoInEsaurimento) {
    s.CreditoInEsaurimento = true;
    NotifyConsoles(kNotifyCreditLow, s.IDUser, "");
  }
}

// The credit-low test of the status texts, by navigation mode (1, 2 and 4 can run low).
bool TConnectionManager::CreditLow(const TConnectedUser& s) const {
  const TServerConfig* config = ServerConfig.TryGet();
  const Money creditThreshold = config ? config->InExhaustionThresholdCredit : Money();
  const int64_t kbThreshold = config ? config->InExhaustionThresholTraffic : 1000;
  const TDateTime timeThreshold = config ? config->InExhaustionThresholTime : 2.0 / 1440;
  switch (s.NavigationMode) {
    case 1: {
      const auto& steps = s.Rate.Steps;
      if (s.Rate.TypeBySteps && s.BandIndex >= 0 &&
          static_cast<size_t>(s.BandIndex) + 1 < steps.size())
        return s.GetResidualCredit() < steps[s.BandIndex + 1].Cost;
      return s.GetResidualCredit() < creditThreshold;
    }
    case 2:
      return s.GetResidualKB() < kbThreshold;
    case 4:
      return s.GetResidualTime() < timeThreshold;
    default:
      return false;
  }
}

namespace {

// Hours, minutes and seconds of the day, two digits each, joined by ".".
std::string ClockText(TDateTime value) {
  if (!(value > 0)) value = 0;
  auto seconds = static_cast<int64_t>(std::llround((value - std::floor(value)) * kSecondsPerDay));
  seconds %= 86400;
  char text[16];
  std::snprintf(text, sizeof text, "%02d.%02d.%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

// A span as clock text with the whole days and ":" before it from a day on.
std::string SpanClockText(TDateTime span) {
  if (!(span > 0)) span = 0;
  const double days = std::floor(span);
  std::string text = ClockText(span - days);
  return days >= 1 ? std::to_string(static_cast<int64_t>(days)) + ":" + text : text;
}

}  // namespace

std::string TConnectionManager::GetWebStatusText(int index) const {
  if (index < 0 || index >= Count()) return "00.00.00;0;0";
  const TConnectedUser& s = Session(index);
  const int32_t language = CustomersPortalLanguage(CurrentLanguageIndex());
  auto label = [language](int32_t id) { return TranslateIn(id, language) + " : "; };
  const std::string currency = HtmlCharEntity() + " ";
  std::string text = ClockText(Now()) + ";" + ClockText(s.SessionStart);
  if (s.NavigationMode == 5 || s.RechargeMode) return text + ";;";
  switch (s.NavigationMode) {
    case 0:
      return text + ";" + label(89) + currency + AmountToText(s.Cost) + ";";
    case 1: {
      text += ";" + label(89) + currency + AmountToText(s.Cost);
      const TServerConfig* config = ServerConfig.TryGet();
      if (config && config->ShowRemainingTime)
        text += ";" + label(1084) + SpanText(s.GetCreditTime(true));
      else
        text += ";" + label(171) + currency + AmountToText(s.GetResidualCredit());
      return CreditLow(s) ? text + "E" : text;
    }
    case 2: {
      text += ";" + label(1083) + KBytesToText(static_cast<double>(s.GetTrafficKB())) + ";" +
              label(326) + KBytesToText(static_cast<double>(s.GetResidualKB()));
      return CreditLow(s) ? text + "E" : text;
    }
    case 3:
      return text + ";" + label(240) + DateToStr(s.FlatEndDate) + ";";
    case 4: {
      text += ";;" + SpanClockText(s.GetResidualTime());
      return CreditLow(s) ? text + "E" : text;
    }
    default:
      return text;
  }
}

// --- timer passes ----------------------------------------------------------------------

void TConnectionManager::NoticeOnce(const std::string& text) {
  if (notices_.insert(text).second) LogQuietly(text, kLogNotice);
}

void TConnectionManager::CheckStillConnected() {
  if (Suspended) return;
  LogQuietly("CheckStillConnected -  Mem used :" + std::to_string(GetMemoryInUse()),
             kLogDiagnostic);
  ServerLockGuard lock(ServerLock());
  const TServerConfig* config = ServerConfig.TryGet();
  const int64_t hotspotLimit = config ? config->DisconnectMinutes : 5;
  const std::chrono::milliseconds minute = IdleMinute();
  int i = 0;
  try {
    while (i < Count()) {
      const TConnectedUser& s = Session(i);
      const int64_t limit = s.ConncectionType == kConnectionHotspotLan       ? hotspotLimit
                            : s.ConncectionType == kConnectionRemoteLocation ? 6
                                                                             : 4;
      // Whole minutes, however long: a limit of an hour or more is honoured too.
      const int64_t idle =
          std::llround((Now() - s.LastSeen) * kMillisecondsPerDay) / minute.count();
      std::string text;
      if (idle >= limit && s.IDWorkstationType == kWorkstationPC && !s.VoIP.TelefonataInCorso &&
          DoLogout(i, true, false, text)) {
        CustomersNetworkChanged();
        continue;
      }
      ++i;
    }
  } catch (const std::exception& e) {
    LogFailure(e, "CheckStillConnected");
  }
}

void TConnectionManager::AddSessionCredit(int32_t idUser, bool pushStatus, double amount) {
  AssertServerLockHeld();
  int i = IndexOfUser(idUser);
  if (i < 0) return;
  TConnectedUser& s = Session(i);
  // A remote location's session is credited whatever its router; only telling the router
  // the new limits depends on the router's type.
  int32_t routerType = 0;
  if (s.ConncectionType == kConnectionRemoteLocation && LocationsManager.Exists())
    routerType = LocationsManager->GetDeviceType(s.NASIdentifier);
  switch (s.NavigationMode) {
    case 0:
    case 1:
      s.Balance += Money::FromDouble(amount);
      break;
    case 2:
      s.AvailableKB += std::llround(amount);
      break;
    case 4:
      s.AvailableTime += amount;
      break;
    default:
      break;
  }
  s.CreditoInEsaurimento = false;
  if (pushStatus &&
      (s.ConncectionType == kConnectionWired || s.ConncectionType == kConnectionSecondLan)) {
    std::string status;
    GetUserStatus(idUser, status);
    SendToUser(idUser, "TipoMessaggio=58\r\n" + status);
  }
  if (routerType == 1 || routerType == 4) s.LimitsChanged = true;
}

bool TConnectionManager::CheckAutoMACLogin(const std::string& mac, std::string& login,
                                           std::string& password) {
  std::string key = ascii::UpperCase(ascii::Trim(mac));
  std::replace(key.begin(), key.end(), ':', '-');
  TdmDBCommon& db = *dmDBCommon;
  const TSqlDialect d = db.Dialect();
  // Compared whole with "=": nothing in the MAC acts as a wildcard.
  auto q = db.NewQuery(
      "Select Users.Logged, Users.Login, Users.Password, Users.IDUser, Groups.AutoReconection, "
      "Groups.AutoReconectionLimit, Groups.UseMACCADDRESAuth From Users Inner Join Groups On "
      "Users.IDGroup=Groups.IDGroup Where Users.UserType=0 And Users.MACAddress=?",
      {key});
  q->Open();
  auto flag = [&](const char* field) {
    TDbValue v = q->FieldByName(field);
    return !v.IsNull() && v.AsBoolean();
  };
  if (q->Eof() || flag("Logged")) return false;
  login = q->FieldByName("Login").AsString();
  password = q->FieldByName("Password").AsString();
  if (flag("UseMACCADDRESAuth")) return true;
  if (!flag("AutoReconection")) return false;
  const TDbValue limitValue = q->FieldByName("AutoReconectionLimit");
  const int64_t limit = limitValue.IsNull() ? 0 : limitValue.AsInteger();
  const int64_t id = q->FieldByName("IDUser").AsInteger();
  auto session = db.NewQuery("Select " + d.TopPrefix(1) +
                                 "EndDate From Sessions Where IDUser=? Order By IDSession Desc" +
                                 d.LimitSuffix(1),
                             {id});
  session->Open();
  if (session->Eof() || session->FieldByName("EndDate").IsNull()) return false;
  const int64_t minutes = WholeMinutes(Now() - session->FieldByName("EndDate").AsDateTime());
  return limit >= minutes;
}

}  // namespace qw
