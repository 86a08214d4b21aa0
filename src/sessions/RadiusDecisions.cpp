#include "sessions/RadiusDecisions.h"

#include <algorithm>
#include <cmath>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Md5.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "datastore/DbValue.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "sessions/ConnectionManager.h"
#include "sessions/LocationsManager.h"
#include "sessions/LoginReply.h"
#include "sessions/LoginThrottle.h"
#include "sessions/RadiusDisconnectSender.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

// A vendor attribute holds 247 bytes of text (253 less its vendor header).
constexpr size_t kMaxVendorText = 247;
constexpr int64_t kMaxUnsigned32 = 4294967295LL;
// The longest session a flat period gives at once: 23 h 59 min.
constexpr int64_t kMaxFlatSeconds = 86340;
constexpr uint32_t kInterimInterval = 60;
// Location DeviceType whose access server counts traffic in two attributes.
constexpr int32_t kDeviceTypeTwoWordTraffic = 2;

constexpr uint32_t kStatusStart = 1;
constexpr uint32_t kStatusStop = 2;
constexpr uint32_t kStatusInterim = 3;

uint32_t ToUnsigned32(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, kMaxUnsigned32));
}

// The user name as the Users row knows it: a ticket's code without its prefix.
std::string LookupName(const std::string& userName, bool& ticket) {
  std::string name = userName;
  ticket = IsPrepaidTicketCode(name);
  if (ticket) StripPrepaidTicketPrefix(name);
  return name;
}

std::string ErrorMessageOf(const std::string& reply) {
  return TEnStringList(reply).Values("ErrorMsg");
}

// Drops of one sender share a burst of log lines.
constexpr std::chrono::seconds kDropLogInterval{60};

// The device's MAC as the sessions and the Users row keep it: upper-cased, "-" between the
// bytes; empty without a Calling-Station-Id.
std::string DeviceOf(const TRadiusRequestData& request) {
  if (!request.CallingStationId) return {};
  std::string device = ascii::UpperCase(Trim(*request.CallingStationId));
  std::replace(device.begin(), device.end(), ':', '-');
  return device;
}

// Where a RADIUS login is tried from, for the login throttle: the device (its
// Calling-Station-Id) behind the access server that asks.
std::string ThrottleSource(const TRadiusRequestData& request) {
  std::string source = "radius:" + request.Sender;
  if (request.CallingStationId) source += "/" + DeviceOf(request);
  return source;
}

// The device names itself, so a guesser names a new one for every try; only a request
// signed with the shared secret shows that it came through the access server.
TLoginThrottle::TTry ThrottleTry(const TRadiusRequestData& request, const TDbQuery& user) {
  TLoginThrottle::TTry how;
  how.chosenSource = true;
  how.proven = request.MessageAuthenticator;
  // The device the customer last logged in with (the row keeps its MAC), also from before
  // the start.
  if (!user.Eof()) {
    const std::string stored = ascii::UpperCase(Trim(user.FieldByName("MACAddress").AsString()));
    const std::string device = DeviceOf(request);
    how.ownDevice =
        !device.empty() && device.find_first_not_of('-') != std::string::npos && stored == device;
  }
  return how;
}

// An accounting request's session as the peer memory knows it.
std::string AccountedKey(const std::string& nas, const std::string& acctSessionId) {
  return ascii::LowerCase(nas) + "\n" + acctSessionId;
}

// A location tied to its address: a remote one (not on the shop's LAN) with StaticIP and a
// Hostname.
bool BoundToAddress(const TLocation& l) {
  return !l.LocalLan && l.StaticIP && !Trim(l.Hostname).empty();
}

}  // namespace

TRadiusPeerMemory::TRadiusPeerMemory()
    : log_(kDropLogInterval, [](const std::string& line) { LogQuietly(line, kLogNotice); }) {}

void TRadiusPeerMemory::Drop(const std::string& sender, const std::string& reason) {
  ++dropped_;
  log_.NoteGrouped("RADIUS requests dropped (" + reason + ")",
                   "RADIUS requests dropped from " + sender,
                   "RADIUS request from " + sender + " dropped (" + reason + ")");
}

bool TRadiusPeerMemory::SenderAllowed(const TLocation& l, const std::string& sender) {
  if (!BoundToAddress(l)) return true;
  if (sender == l.CurrentAddress || sender == Trim(l.Hostname)) return true;
  Drop(sender, "location " + l.NASIdentifier + " is bound to " +
                   (l.CurrentAddress.empty() ? Trim(l.Hostname) : l.CurrentAddress));
  return false;
}

bool TRadiusPeerMemory::AuthenticatorAllowed(const TLocation& l, bool present,
                                             const std::string& sender) {
  if (present) {
    sendsAuthenticator_.insert(l.IDLocation);
    return true;
  }
  if (!sendsAuthenticator_.contains(l.IDLocation)) return true;
  Drop(sender,
       "Message-Authenticator missing, which location " + l.NASIdentifier + " has sent before");
  return false;
}

int64_t TRadiusPeerMemory::UnixSeconds(double localDateTime) {
  CivilDateTime c = DecodeDateTime(localDateTime);
  const int second = c.second;
  c.second = 0;
  c.millisecond = 0;
  const TDateTime minute = EncodeDateTime(c);
  // Within a local minute the offset from UTC is one: the seconds only add.
  const int64_t key = std::llround(minute * 1440.0);
  auto it = minutes_.find(key);
  if (it == minutes_.end()) {
    if (minutes_.size() >= 1024) minutes_.clear();
    it = minutes_.emplace(key, static_cast<int64_t>(LocalDateTimeToUnix(minute))).first;
  }
  return it->second + second;
}

TRadiusPeerMemory::TInterim TRadiusPeerMemory::InterimOf(const TRadiusRequestData& r) {
  return {r.AcctSessionTime,  r.EventTimestamp,     r.AcctInputOctets,
          r.AcctOutputOctets, r.AcctInputGigawords, r.AcctOutputGigawords};
}

bool TRadiusPeerMemory::Repeats(const TAccounted& e, const TRadiusRequestData& request) {
  if (!request.Fingerprint.empty() && std::find(e.Fingerprints.begin(), e.Fingerprints.end(),
                                                request.Fingerprint) != e.Fingerprints.end())
    return true;
  // The access server's own retransmission differs in Acct-Delay-Time only. Without a time
  // of either kind it cannot be told from an idle customer's next Interim-Update.
  return (request.AcctSessionTime || request.EventTimestamp) && e.LastInterim &&
         *e.LastInterim == InterimOf(request);
}

TRadiusPeerMemory::TNews TRadiusPeerMemory::Judge(const std::string& key, double sessionStart,
                                                  int64_t ageSeconds,
                                                  const TRadiusRequestData& request) {
  const std::optional<uint32_t> sessionTime = request.AcctSessionTime;
  const std::optional<uint32_t> eventTimestamp = request.EventTimestamp;
  // A session time longer than the session has been open belongs to an earlier session
  // that had the same Acct-Session-Id.
  if (sessionTime && int64_t{*sessionTime} > ageSeconds + kSessionTimeSlackSeconds) {
    Drop(request.Sender, "Acct-Session-Time longer than the session");
    return TNews::kStale;
  }
  auto it = accounted_.find(key);
  if (it == accounted_.end()) {
    if (accounted_.size() >= kMaxAccountedSessions) {
      // Sessions closed without a Stop leave entries: the oldest goes.
      auto oldest = std::min_element(accounted_.begin(), accounted_.end(), [](auto& a, auto& b) {
        return a.second.SessionStart < b.second.SessionStart;
      });
      accounted_.erase(oldest);
    }
    it = accounted_.emplace(key, TAccounted{sessionStart, {}, {}, {}, {}}).first;
  }
  TAccounted& e = it->second;
  if (e.SessionStart != sessionStart) e = TAccounted{sessionStart, {}, {}, {}, {}};
  if ((sessionTime && e.SessionTime && *sessionTime < *e.SessionTime) ||
      (eventTimestamp && e.EventTimestamp && *eventTimestamp < *e.EventTimestamp)) {
    Drop(request.Sender, "older than the last accounting request of its session");
    return TNews::kStale;
  }
  if (sessionTime) e.SessionTime = sessionTime;
  if (eventTimestamp) e.EventTimestamp = eventTimestamp;
  if (request.AcctStatusType != kStatusInterim) return TNews::kNew;
  if (Repeats(e, request)) return TNews::kRepeat;
  e.LastInterim = InterimOf(request);
  if (!request.Fingerprint.empty()) {
    if (e.Fingerprints.size() >= kRememberedInterims) e.Fingerprints.erase(e.Fingerprints.begin());
    e.Fingerprints.push_back(request.Fingerprint);
  }
  return TNews::kNew;
}

bool TRadiusPeerMemory::EndAtAccessServer(const std::string& key, bool& first,
                                          std::chrono::steady_clock::time_point now) {
  auto it = ended_.find(key);
  first = it == ended_.end();
  if (!first) {
    if (now - it->second < kDisconnectInterval) return false;
    it->second = now;
    return true;
  }
  if (ended_.size() >= kMaxAccountedSessions) {
    std::erase_if(ended_, [&](const auto& e) { return now - e.second >= kDisconnectInterval; });
    // Still full (a flood of authentic requests naming ever new sessions): start over.
    if (ended_.size() >= kMaxAccountedSessions) ended_.clear();
  }
  ended_.emplace(key, now);
  return true;
}

constinit THookSlot<TRadiusServersMaker> RadiusServersMaker;
constinit THookSlot<TOutsideRadiusLogin> OutsideRadiusLogin;

std::string DefaultLogoffURL() {
  const TServerConfig* config = ServerConfig.TryGet();
  const std::string address = config ? Trim(config->RadiusDefaultLogoffAddress) : "10.1.0.1";
  return "http://" + address + ":3990/logoff";
}

std::string URLEncodedWithin(std::string_view text, size_t max) {
  std::string encoded = URLEncode(text, false);
  if (encoded.size() <= max) return encoded;
  encoded.resize(max);
  // Every "%" starts an escape of three bytes: one cut in half goes whole.
  const size_t pct = encoded.rfind('%');
  if (pct != std::string::npos && pct + 3 > max) encoded.resize(pct);
  return encoded;
}

std::string TRadiusDecisions::RedirectionURL(const std::string& serverAddress,
                                             const std::string& login) {
  const std::string prefix = "http://" + serverAddress + "/LoginOK.htm?Username=";
  if (prefix.size() >= kMaxVendorText) return prefix.substr(0, kMaxVendorText);
  return prefix + URLEncodedWithin(login, kMaxVendorText - prefix.size());
}

void TRadiusDecisions::AddAcceptLimits(const TConnectedUser& s, int32_t deviceType,
                                       TRadiusAnswer& answer) {
  const TRadiusLimits limits = s.GetRadiusLimits();
  switch (s.NavigationMode) {
    case 1: {
      // What the residual credit buys: the login has just taken its connection charge, so
      // the time the starting balance buys would run the customer into debt.
      const int64_t seconds = std::llround(s.GetCreditTime(true) * kSecondsPerDay);
      answer.SessionTimeout = ToUnsigned32(std::max<int64_t>(seconds, 0));
      break;
    }
    case 4:
      answer.SessionTimeout = ToUnsigned32(limits.SessionTimeout);
      break;
    case 3: {
      const int64_t seconds = std::llround((s.FlatEndDate - Now()) * kSecondsPerDay);
      answer.SessionTimeout = ToUnsigned32(std::min(seconds, kMaxFlatSeconds));
      break;
    }
    case 2: {
      const int64_t bytes = std::max<int64_t>(s.AvailableKB, 0) * 1024;
      if (deviceType == kDeviceTypeTwoWordTraffic) {
        answer.MikrotikTotalLimitGigawords = ToUnsigned32(bytes >> 32);
        answer.MikrotikTotalLimit = static_cast<uint32_t>(bytes & kMaxUnsigned32);
      } else {
        answer.ChilliSpotMaxTotalOctets = ToUnsigned32(bytes);
      }
      break;
    }
    default:
      break;
  }
  answer.IdleTimeout = ToUnsigned32(limits.IdleTimeout);
  answer.AcctInterimInterval = kInterimInterval;
  answer.ReplyMessage = "Login successfully !";
}

void TRadiusDecisions::AddGroupBands(int32_t idGroup, TRadiusAnswer& answer) {
  auto group = dmDBCommon->NewQuery("Select * From Groups Where IDGroup=?", {idGroup});
  group->Open();
  if (group->Eof()) return;
  auto bits = [&](const char* band) {
    return ToUnsigned32(group->FieldByName(band).AsInteger() * 8192);
  };
  if (FlagOf(*group, "LimitDownloadBand")) answer.WISPrBandwidthMaxDown = bits("DownloadBand");
  if (FlagOf(*group, "LimitUploadBand")) answer.WISPrBandwidthMaxUp = bits("UploadBand");
}

// --- Access-Request ----------------------------------------------------------------------

TRadiusAnswer TRadiusDecisions::Authenticate(const TRadiusRequestData& request) {
  ServerLockGuard lock(ServerLock());
  std::string userQuery;
  try {
    return AuthenticateLocked(request, userQuery);
  } catch (const std::exception& e) {
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "- Query: " + userQuery + " #" +
               " RadiusAuthenticationRequestReceived");
    return {};
  }
}

TRadiusAnswer TRadiusDecisions::AuthenticateLocked(const TRadiusRequestData& request,
                                                   std::string& userQuery) {
  TRadiusAnswer reject;
  reject.Kind = TRadiusAnswer::TKind::kAccessReject;
  if (!request.UserName || !request.AcctSessionId) return {};
  const std::string userName = Trim(*request.UserName);
  if (userName.empty()) return {};
  if (request.Code != 1) return {};
  // The location first: a stranger learns nothing of logins.
  bool refused = false;
  if (LocationOfRequest(request, refused) < 0) {
    if (!refused && request.Peers) request.Peers->Drop(request.Sender, "unknown location");
    return {};
  }
  const std::string nas = *request.NASIdentifier;
  TLocationsManager* locations = LocationsManager.TryGet();
  bool ticket = false;
  const std::string login = LookupName(userName, ticket);
  // An unknown login, a wrong password and a throttled try all get this one text.
  reject.ReplyMessage = Translate(149);
  TdmDBCommon& db = *dmDBCommon;
  userQuery =
      "Select * From Users Where (Transfer=? Or Transfer Is Null) And UserType=? And Login=?";
  auto user = db.NewQuery(userQuery, {false, ticket ? 1 : 0, login});
  user->Open();
  TLoginThrottle& throttle = manager_.Throttle();
  const std::string source = ThrottleSource(request);
  const std::string loginKey = CustomerLoginKey(ticket, login);
  const TLoginThrottle::TTry how = ThrottleTry(request, *user);
  if (!throttle.Allowed(source, loginKey, how)) return reject;
  if (user->Eof()) {
    throttle.Failed(source, loginKey, how);
    return reject;
  }
  const std::string clear = user->FieldByName("Password").AsString();
  const std::string chapSecret =
      ticket ? MD5DigestToHex(MD5OfString(login))
             : ascii::UpperCase(user->FieldByName("PasswordMD5").AsString());
  user.reset();

  bool matched = false;
  using TProof = TRadiusRequestData::TProof;
  if (request.PasswordMatches && request.Proof == TProof::kPAP) {
    matched = request.PasswordMatches(clear);
  } else if (request.PasswordMatches && request.Proof == TProof::kCHAP) {
    matched = request.PasswordMatches(chapSecret) || request.PasswordMatches(clear) ||
              request.PasswordMatches(ascii::LowerCase(clear));
  }
  // A request that proves no password, or one that cannot be read, is refused like a
  // wrong one: one answer per request.
  if (!matched) {
    throttle.Failed(source, loginKey, how);
    return reject;
  }
  throttle.Succeeded(source, loginKey);

  if (!request.FramedIPAddress || !request.CallingStationId) return {};
  const std::string mac = DeviceOf(request);

  TRadiusAnswer accept;
  accept.Kind = TRadiusAnswer::TKind::kAccessAccept;
  TLoginRequest login3;
  login3.IDUser = 0;
  login3.UserType = ticket ? 1 : 0;
  login3.Login = login;
  login3.Kind = kConnectionRemoteLocation;
  login3.IP = *request.FramedIPAddress;
  login3.MAC = mac;
  login3.PeerAddress = request.Sender;
  login3.onRadiusAccept = [&](TConnectedUser& s) {
    const int location = locations->IndexOfNAS(nas);
    if (location < 0) return;
    s.AcctSessionId = *request.AcctSessionId;
    s.NASIdentifier = nas;
    s.NASAddress = request.Sender;
    s.LogoffURL = request.WISPrLogoffURL ? *request.WISPrLogoffURL : DefaultLogoffURL();
    AddAcceptLimits(s, locations->Location(location).DeviceType, accept);
    AddGroupBands(s.IDGroup, accept);
  };
  std::string reply;
  const int index = manager_.Login(login3, reply);
  if (index < 0) {
    reject.ReplyMessage =
        userName + "#" + CapitalizeWords(ascii::LowerCase(ErrorMessageOf(reply)), true);
    return reject;
  }
  accept.Session = manager_.HandleAt(index);
  accept.WISPrRedirectionURL =
      RedirectionURL(locations->GetServerAddressFor(nas), manager_.Session(index).Login);
  locations->SetLearnedAddress(nas, request.Sender);
  NotifyManagers(kSectionsNetwork);
  return accept;
}

// --- Accounting-Request ------------------------------------------------------------------

TRadiusAnswer TRadiusDecisions::Account(const TRadiusRequestData& request) {
  ServerLockGuard lock(ServerLock());
  try {
    return AccountLocked(request);
  } catch (const std::exception& e) {
    LogQuietly(
        " " + ExceptionClassName(e) + ":" + e.what() + " #" +
        "RadiusAccountingRequestReceived=" + std::to_string(request.AcctStatusType.value_or(0)));
    return {};
  }
}

int TRadiusDecisions::LocationOfRequest(const TRadiusRequestData& request, bool& refused) const {
  refused = false;
  TRadiusPeerMemory* peers = request.Peers;
  TLocationsManager* locations = LocationsManager.TryGet();
  const int index =
      request.NASIdentifier && locations ? locations->IndexOfNAS(*request.NASIdentifier) : -1;
  if (index < 0) return -1;
  const TLocation& l = locations->Location(index);
  if (!peers) {
    // Nothing to remember with, but a bound location still takes only its own address.
    refused = BoundToAddress(l) && request.Sender != l.CurrentAddress &&
              request.Sender != Trim(l.Hostname);
  } else {
    refused = !peers->SenderAllowed(l, request.Sender) ||
              (request.Code == 1 &&
               !peers->AuthenticatorAllowed(l, request.MessageAuthenticator, request.Sender));
  }
  return refused ? -1 : index;
}

int TRadiusDecisions::SessionOfRequest(const TRadiusRequestData& request,
                                       const std::string& login) const {
  if (!request.NASIdentifier) return -1;
  auto matches = [&](const TConnectedUser& s) {
    return s.ConncectionType == kConnectionRemoteLocation &&
           ascii::EqualsIgnoreCase(s.Login, login) &&
           ascii::EqualsIgnoreCase(s.NASIdentifier, *request.NASIdentifier) &&
           (!request.AcctSessionId || s.AcctSessionId == *request.AcctSessionId);
  };
  // The login's first session is the one nearly always: found by the login's index, and
  // the first in list order that matches when it does.
  const int first = manager_.IndexOfLogin(login);
  if (first < 0) return -1;
  if (matches(manager_.Session(first))) return first;
  for (int i = first + 1; i < manager_.Count(); ++i)
    if (matches(manager_.Session(i))) return i;
  return -1;
}

void TRadiusDecisions::EndAtAccessServer(const TRadiusRequestData& request,
                                         const std::string& accounted) {
  bool first = true;
  if (request.Peers &&
      !request.Peers->EndAtAccessServer(accounted, first, std::chrono::steady_clock::now()))
    return;
  TDisconnectRequest end;
  end.NASIdentifier = *request.NASIdentifier;
  end.UserName = *request.UserName;  // as the access server knows it
  end.IP = request.FramedIPAddress.value_or("");
  end.AcctSessionId = *request.AcctSessionId;
  end.Address = request.Sender;
  std::string outcome = "Disconnect-Request sent";
  try {
    const std::shared_ptr<TRadiusDisconnectSender> sender = RadiusDisconnectSender.Get();
    if (!sender)
      outcome = "no Disconnect-Request available";
    else if (!sender->SendDisconnect(end))
      outcome = "no Disconnect-Request sent (unknown location)";
  } catch (const std::exception& e) {
    outcome = std::string("Disconnect-Request failed: ") + e.what();
  }
  // The values are attributes, at most 253 bytes each.
  if (first)
    LogQuietly("RADIUS accounting from " + request.Sender + " for session " + end.AcctSessionId +
                   " of " + end.UserName + " at location " + end.NASIdentifier +
                   ", which is not open here: " + outcome,
               kLogNotice);
}

void TRadiusDecisions::UpdateTraffic(TConnectedUser& s, const TRadiusRequestData& request) {
  if (!request.AcctInputOctets || !request.AcctOutputOctets) return;
  const int64_t in =
      (int64_t{request.AcctInputGigawords.value_or(0)} << 32) + int64_t{*request.AcctInputOctets};
  const int64_t out =
      (int64_t{request.AcctOutputGigawords.value_or(0)} << 32) + int64_t{*request.AcctOutputOctets};
  // The access server reports totals: the value replaces the last one.
  s.TrafficoGeneratoByte = in + out;
}

TRadiusAnswer TRadiusDecisions::AccountLocked(const TRadiusRequestData& request) {
  TRadiusAnswer response;
  response.Kind = TRadiusAnswer::TKind::kAccountingResponse;
  if (!request.AcctStatusType) return {};
  const uint32_t status = *request.AcctStatusType;
  if (status != kStatusStart && status != kStatusStop && status != kStatusInterim) return response;
  if (!request.UserName || !request.AcctSessionId) return {};
  // Only the sessions of a known location can match; an unknown one is not dropped here, so
  // that its Stop is still answered (its authenticator proved the secret).
  bool refused = false;
  const int location = LocationOfRequest(request, refused);
  if (refused) return {};
  bool ticket = false;
  const std::string login = LookupName(Trim(*request.UserName), ticket);
  // The open session of the kind of a remote location, for the request's location
  // (NAS-Identifier and Acct-Session-Id both its own).
  int i = SessionOfRequest(request, login);
  const std::string accounted =
      AccountedKey(request.NASIdentifier.value_or(""), *request.AcctSessionId);
  TRadiusPeerMemory::TNews news = TRadiusPeerMemory::TNews::kNew;
  if (i >= 0 && request.Peers) {
    const TConnectedUser& s = manager_.Session(i);
    // On the real time line, so that a change of the clocks does not shorten it.
    const int64_t age =
        request.Peers->UnixSeconds(Now()) - request.Peers->UnixSeconds(s.SessionStart);
    news = request.Peers->Judge(accounted, s.SessionStart, age, request);
    if (news == TRadiusPeerMemory::TNews::kStale) return {};
  }
  // A session the access server keeps but this server does not have (closed here, or
  // before a restart) would go on unbilled: the access server is told to end it.
  if (i < 0 && status != kStatusStop) {
    if (location < 0) return {};
    EndAtAccessServer(request, accounted);
    return response;
  }

  if (status == kStatusStart) {
    TConnectedUser& s = manager_.Session(i);
    s.Login = login;
    manager_.Reindex(i);
    return response;
  }
  if (status == kStatusStop) {
    if (i >= 0) {
      UpdateTraffic(manager_.Session(i), request);
      std::string text;
      manager_.DoLogout(i, true, false, text);
      if (request.Peers) request.Peers->SessionClosed(accounted);
      NotifyManagers(kSectionsNetwork);
    }
    return response;
  }
  // The same Interim-Update again, from wherever: answered, and it changes nothing (the
  // session's life is not stretched by a copy).
  if (news == TRadiusPeerMemory::TNews::kRepeat) return response;
  // Interim-Update.
  TConnectedUser& s = manager_.Session(i);
  s.LastSeen = Now();
  UpdateTraffic(s, request);
  if (s.LimitsChanged) {
    const TRadiusLimits limits = s.GetRadiusLimits();
    if (s.NavigationMode == 1 || s.NavigationMode == 4)
      response.SessionTimeout = static_cast<uint32_t>(limits.SessionTimeout & kMaxUnsigned32);
    else if (s.NavigationMode == 2)
      response.ChilliSpotMaxTotalOctets = ToUnsigned32(limits.TrafficLimit);
    s.LimitsChanged = false;
  }
  return response;
}

// --- the manager's side ------------------------------------------------------------------

TRadiusAnswer TConnectionManager::RadiusAuthenticationRequestReceived(
    const TRadiusRequestData& request) {
  return TRadiusDecisions(*this).Authenticate(request);
}

TRadiusAnswer TConnectionManager::RadiusAccountingRequestReceived(
    const TRadiusRequestData& request) {
  return TRadiusDecisions(*this).Account(request);
}

bool TConnectionManager::IsExternalRadiusConfigured() {
  const TServerConfig* config = ServerConfig.TryGet();
  return config && !Trim(config->ExternalRadiusServer.Hostname).empty();
}

bool TConnectionManager::SendRadiusLoginRequest(const std::string& login,
                                                const std::string& password) {
  try {
    if (!IsExternalRadiusConfigured()) return false;
    const std::shared_ptr<TOutsideRadiusLogin> outside = OutsideRadiusLogin.Get();
    if (!outside) {
      NoticeOnce("Outside RADIUS login not available yet");
      return false;
    }
    // Everything the request needs of the settings is read while the lock is still held.
    const TServerConfig& config = *ServerConfig;
    const std::string host = Trim(config.ExternalRadiusServer.Hostname);
    const std::string secret = config.ExternalRadiusServer.SharedSecret;
    const int32_t port = config.ExternalRadiusServer.Port;
    const uint16_t udpPort = static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 1812);
    // The answer may take seconds: the other engines go on meanwhile.
    ServerLockRelease release;
    return outside->Accepts(host, udpPort, secret, login, password);
  } catch (const std::exception& e) {
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[SendRadiusLoginRequest]");
    return false;
  }
}

}  // namespace qw
