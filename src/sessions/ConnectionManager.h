#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/DateTime.h"
#include "platform/EventLoop.h"
#include "platform/ProgramInstance.h"
#include "sessions/AutoMACDisabledUsers.h"
#include "sessions/ConnectedUser.h"
#include "sessions/LoginThrottle.h"
#include "sessions/SmsRegistration.h"

namespace qw {

class TDbQuery;
// Of RadiusDecisions.h, which builds on the manager: the manager only names them.
struct TRadiusAnswer;
struct TRadiusRequestData;

// A session as long as it is open, whatever index it has meanwhile; 0 is none. Handles are
// never reused, so a handle kept by the gateway reaches its session or nothing.
using TSessionHandle = uint64_t;

// A UDP server that the manager owns and switches (the RADIUS stacks, the router-log
// receiver). Their engines are built by the subsystems above and handed over at start.
class TSwitchableServer {
 public:
  virtual ~TSwitchableServer() = default;
  // Raises when the port cannot be opened.
  virtual void SetActive(bool active) = 0;
  virtual uint16_t Port() const = 0;
};

// The RADIUS authentication and accounting servers of a manager, built by the RADIUS
// subsystem: each hands its requests to the manager's two handlers and sends their answers.
struct TRadiusServerPair {
  std::unique_ptr<TSwitchableServer> auth;
  std::unique_ptr<TSwitchableServer> acct;
};
// What a login is asked for: the parameters of TConnectionManager::Login.
struct TLoginRequest {
  int32_t IDUser = 0;    // 0 when the customer is given by login
  int32_t UserType = 0;  // 0 account, 1 ticket, 2 console temporary user, 3 kiosk user
  std::string Login;     // a ticket's code for UserType 1
  std::string Password;  // the MD5 hex the workstation sends (or the clear password)
  std::string Name;      // with IDUser (the smart-card road)
  std::string LastName;
  int32_t Kind = 0;  // connection kind 0..3
  // The device's Workstations row (current), or null. The login takes it over on every
  // path past its workstation checks.
  std::unique_ptr<TDbQuery> WorkstationDS;
  std::string IP;
  std::string MAC;
  // Where the request came from as the server saw it (the connection's address); the
  // failed-login throttle counts by it, since IP is the device's own word.
  std::string PeerAddress;
  bool RechargeMode = false;
  // The road by id alone (UserType 2 or 3) is open only when the caller vouches for it:
  // a console ordered this login, or a kiosk PC's own temporary user.
  bool TrustedById = false;
  // The smart-card road (id, name and last name) trusts the device: only a connection
  // announced as a workstation, with its Workstations row, may take it.
  bool AnnouncedWorkstation = false;
  // Kind 3: called with the session before it joins the list (the Access-Accept's
  // attributes); a failure undoes the opening.
  std::function<void(TConnectedUser&)> onRadiusAccept;
};

// The registry of the open customer sessions and the owner of what keeps them alive.
//
// Sessions are addressed by their index in the list (the interface every caller uses) and
// by stable handles. The lookups by user, workstation, login, address, MAC and host octet
// go through hash indexes: the gateway asks on every frame, so none scans the list. A
// caller that changes one of those keys of a session (IP, MACAddress, HostOctet, Login,
// IDUser, IDWorkstation) calls Reindex.
//
// Threads: engine thread and main thread. The caller holds ServerLock, except for the
// operations whose comment says that they take it themselves.
class TConnectionManager {
 public:
  static constexpr std::chrono::milliseconds kStillConnectedInterval{59000};
  static constexpr std::chrono::milliseconds kChargingInterval{120000};
  // The charging interval in force: kChargingInterval, unless the test-only environment
  // variable QW_TEST_CHARGING_INTERVAL_MS gives another (the end-to-end tests shorten it).
  static std::chrono::milliseconds ChargingInterval();
  // The idle check's minute: a minute, unless the test-only environment variable
  // QW_TEST_IDLE_MINUTE_MS gives another; the check runs every 59/60 of it.
  static std::chrono::milliseconds IdleMinute();

  // loop: where the two timers run; nullptr builds the manager without timers (tests).
  // What it asks of the gateway, the portal and the SIP engine goes through the links of
  // GatewayLinks.h.
  explicit TConnectionManager(EventLoop* loop);
  // The sessions still open are freed; their rows stay open until the start-up clean-up.
  ~TConnectionManager();
  TConnectionManager(const TConnectionManager&) = delete;
  TConnectionManager& operator=(const TConnectionManager&) = delete;

  TLoginThrottle& Throttle() { return throttle_; }
  // The devices refused the automatic login by MAC; any thread (the list has its own mutex).
  TAutoMACDisabledUsers& AutoMACDisabled() { return autoMACDisabled_; }

  // While set, logins are refused (1082) and the timer passes do nothing.
  bool Suspended = false;
  // A console's exclusive lock.
  bool ConsoleLock = false;

  // --- servers -------------------------------------------------------------------------
  // Hands over the UDP servers; any may be null (not built yet).
  void SetServers(std::unique_ptr<TSwitchableServer> auth, std::unique_ptr<TSwitchableServer> acct,
                  std::unique_ptr<TSwitchableServer> logReceiver);
  // Replaces the RADIUS servers only (new ports); the router log receiver stays.
  void SetRadiusServers(std::unique_ptr<TSwitchableServer> auth,
                        std::unique_ptr<TSwitchableServer> acct);
  // RADIUS servers: a port that cannot be opened is logged ("Error opening 1812 UDP port
  // !") and the next still switched. The log receiver's failure reaches the caller.
  void SetActive(bool active);
  void Shutdown();

  // --- RADIUS decisions (see RadiusDecisions.h); each takes ServerLock itself ----------
  TRadiusAnswer RadiusAuthenticationRequestReceived(const TRadiusRequestData& request);
  TRadiusAnswer RadiusAccountingRequestReceived(const TRadiusRequestData& request);
  // The ExternalRadiusServer Hostname, trimmed, is not empty.
  static bool IsExternalRadiusConfigured();
  // True only when the outside server answers with an Access-Accept. ServerLock, when the
  // caller holds it, is let go of for the wait.
  bool SendRadiusLoginRequest(const std::string& login, const std::string& password);

  // --- the list ------------------------------------------------------------------------
  int Count() const { return static_cast<int>(sessions_.size()); }
  TConnectedUser& Session(int index) const { return *sessions_.at(index).session; }
  TSessionHandle HandleAt(int index) const { return sessions_.at(index).handle; }
  // nullptr once the session is closed.
  TConnectedUser* FindByHandle(TSessionHandle handle) const;
  int IndexOfHandle(TSessionHandle handle) const;
  // Puts a session at the end of the list; its index.
  int Add(std::unique_ptr<TConnectedUser> session);
  // Takes a session out of the list.
  std::unique_ptr<TConnectedUser> Remove(int index);
  void Reindex(int index);

  // --- lookups: the index of the first session in list order, or -1 ----------------------
  int IndexOfUser(int32_t idUser) const;
  int IndexOfWorkstation(int32_t idWorkstation) const;
  int IndexOfLogin(std::string_view login) const;  // letter case ignored
  int IndexOfIP(std::string_view ip) const;
  // A remote-location session (kind 3) of that address whose NAS identifier matches
  // (letter case ignored).
  int IndexOfLocationIP(std::string_view nasIdentifier, std::string_view ip) const;
  int IndexOfMAC(const std::array<uint8_t, 6>& mac) const;
  // The same for a MAC text in any of the usual spellings ("-", ":" or none).
  int IndexOfMACText(std::string_view mac) const;
  int IndexOfHostOctet(uint8_t octet) const;
  // The session on the workstation bound to that host's connection.
  int IndexOfHost(std::string_view host) const;
  // The session whose running call has that Call-ID (calls are few: a scan).
  int IndexOfCallID(std::string_view callId) const;
  int32_t SessionIDOfUser(int32_t idUser) const;
  int32_t LanguageOfUser(int32_t idUser) const;
  int32_t GetRatePlanOfUser(int32_t idUser, int32_t defaultPlan) const;

  // --- sessions ------------------------------------------------------------------------
  // Opens a session; the new index or -1, reply filled either way. Defined with the login's
  // steps in CustomerLogin.cpp.
  int Login(TLoginRequest& request, std::string& reply);
  // A console ordered a login of the customer at a workstation (messages 220 and 222):
  // the workstation's message 10 for that customer may then use the road by id once,
  // within two minutes.
  void OrderForcedLogin(int32_t idWorkstation, int32_t idUser);
  bool TakeForcedLoginOrder(int32_t idWorkstation, int32_t idUser);

  // Closes the session at index: a running call ended, then the close of SessionClose.h
  // (final charge, ticket clean-up, logged-in mark, Sessions row with its log) in one
  // transaction. exhausted: the charging pass ends it for want of credit, time or traffic.
  // remove, on success: temporary users deleted, the workstation released, the session
  // taken out of the list and text set to the post-logout lines. False (logged) when the
  // close failed; the session then stays open as it was.
  bool DoLogout(int index, bool remove, bool exhausted, std::string& text);
  // Takes ServerLock; closes the user's session; sends prefix + CR LF + text to a PC or
  // kiosk PC when prefix is not empty.
  void LogoutUser(int32_t idUser, const std::string& prefix, std::string& text);
  // At stop: closes every session; one that cannot be closed is passed over (its row is
  // closed by the next start-up clean-up). Takes ServerLock.
  void LogoutAll();
  // Message 11.
  bool LogoutFromWorkstation(int32_t idUser, std::string& reply);
  // After a debit outside the charging pass (printed pages, SMS): with the disconnection on
  // zero credit, closes the user's prepaid session whose credit fell below 0 (not a remote
  // location's) and tells its workstation (message 20) or the gateway.
  void LogoutIfCreditExhausted(int32_t idUser);

  // Adds credit (modes 0 and 1, money), kilobytes (mode 2) or time (mode 4, a day
  // fraction) to the customer's open session; a negative amount takes it. pushStatus sends
  // a wired workstation its new status (message 58).
  void AddSessionCredit(int32_t idUser, bool pushStatus, double amount);
  // --- accounts (Registration.cpp) ---------------------------------------------------
  // A local customer for a login that an outside RADIUS server accepted and that has no row
  // here: login (trimmed) as login, name and mobile phone, the password and its MD5, the
  // group, plans and wired navigation mode of the SMS registration, and the initial wired
  // subscription when that is on. False, with nothing written, on any failure or when the
  // login belongs to someone already. Caller holds ServerLock.
  bool CreateRadiusUser(const std::string& login, const std::string& password);
  // Gives the user the subscription of his navigation mode (2 traffic, 3 flat, 4 time:
  // the row of that mode's table); users of other modes are left as they are. Raises
  // EDatabaseError when the user or the subscription does not exist. Caller holds
  // ServerLock.
  void AssignSubscription(int32_t idUser, int32_t idSubscription);
  // Appends navigation log text ("##" is a line break) to the user's open session, else to
  // the Sessions row idSession. Failures are logged. Caller holds ServerLock.
  void AddLogData(int32_t idUser, int32_t idSession, const std::string& text);
  // The same for the session of a device: its open session, else only the latest Sessions
  // row of that MAC text. Caller holds ServerLock.
  void AddLogDataByMacAddress(const std::string& mac, const std::string& text);

  // --- registration (SmsRegistration.cpp, Registration.cpp) ---------------------------
  // A registration by SMS goes in three steps so that no thread waits for the SMS service
  // holding ServerLock. The checks (SMS available, the fields, the number, the login still
  // free, a recharge code checked without use, the SMS limits): false with r.reply set when
  // refused, else r holds the SMS to send. Caller holds ServerLock.
  bool PrepareSmsRegistration(TSmsRegistration& r);
  // Sends r's SMS; false with r.reply set when it did not go out. Waits for the service:
  // call it without ServerLock held.
  static bool SendRegistrationSms(TSmsRegistration& r);
  // After the SMS went out: the login checked again, then the account, its recharge code
  // and its subscription in one transaction; r.reply "OK" or "ErrorMsg=" + text. Caller
  // holds ServerLock.
  void FinishSmsRegistration(TSmsRegistration& r);
  // The three steps for a caller that does not hold ServerLock (a portal connection's
  // thread): takes it for the checks and for the end, not while the SMS goes out.
  std::string RegisterBySMS(const TEnStringList& values, const std::string& requester);
  // The portal's registration form (Username, Password, Name, LastName, EMail): "OK" or
  // "ErrorMsg=" + text. Caller holds ServerLock.
  std::string RegisterFromWeb(const TEnStringList& values);
  TSmsLimits& SmsLimits() { return smsLimits_; }
  // Where exchanges with the SMS service wait, off the engine and main threads.
  TPeerJobs& PeerJobs() { return *peerJobs_; }

  // --- accounts: recharge codes (PrepaidRecharge.cpp) ---------------------------------
  // Checks a prepaid recharge code and, unless checkOnly, consumes it for idUser: true with
  // amount set to the code's value. Consuming is one conditional update that must change
  // exactly one row, made inside the caller's transaction when there is one, so the caller
  // books the credit (or the new account) in the same transaction and a code is never used
  // twice. False with message set to the customer's text (language) when the code is
  // refused: unknown codes, ticket codes and unsold codes all get text 1058 (the reason is
  // logged); used 1071, expired 1070. Failures count against requester (the client's
  // address or workstation) and account ("id:" + idUser when empty) in the recharge
  // throttle, which refuses while either is blocked. Caller holds ServerLock.
  bool UsePrepaidRecharge(int32_t idUser, const std::string& code, std::string& message,
                          Money& amount, int32_t language, bool checkOnly,
                          std::string_view requester, std::string_view account = {});
  TLoginThrottle& RechargeThrottle() { return rechargeThrottle_; }

  // Whether the device with that MAC may be logged in again by its MAC alone; login and
  // password are set to its customer's when one is found.
  bool CheckAutoMACLogin(const std::string& mac, std::string& login, std::string& password);

  // The framed text to the workstation of the customer's open session; nothing without.
  void SendToUser(int32_t idUser, const std::string& text);
  // Message 12's status lines of a customer (open session or not).
  void GetUserStatus(int32_t idUser, std::string& text);
  // The portal's status line of the session at index (-1: none), labels in the portal's
  // language: "now;start" as hh.nn.ss, then what the navigation mode shows, with "E" at
  // the end when the credit runs low.
  std::string GetWebStatusText(int index) const;

  // Logs a notice once in the manager's life (parts that are not there yet, things this
  // system does not do), so that a busy road does not fill the log.
  void NoticeOnce(const std::string& text);

  // The two timer passes: the charging pass (defined with the pass in ChargingPass.cpp) and
  // the idle check, which closes PC and hotspot sessions not seen for their limit in whole
  // minutes. Each takes ServerLock.
  void EffettuaAddebiti();
  void CheckStillConnected();
  // The longest a charging pass held ServerLock, in microseconds (for the benchmark).
  int64_t LongestChargingHoldMicros() const { return longestHoldMicros_; }

 private:
  struct TKeys {
    int32_t idUser = 0;
    int32_t idWorkstation = 0;
    std::string login;  // lower case
    std::string ip;
    std::string mac;  // hex digits only, upper case
    uint8_t hostOctet = 0;
  };
  struct TEntry {
    std::unique_ptr<TConnectedUser> session;
    TSessionHandle handle = 0;
    TKeys keys;
  };
  template <class K>
  using TIndex = std::unordered_multimap<K, TConnectedUser*>;

  static TKeys KeysOf(const TConnectedUser& s);
  void IndexEntry(const TEntry& e);
  void UnindexEntry(const TEntry& e);
  bool CreditLow(const TConnectedUser& s) const;
  template <class K>
  int FirstOf(const TIndex<K>& index, const K& key) const;
  int PositionOf(const TConnectedUser* s) const;

  EventLoop* loop_;
  TLoginThrottle throttle_;
  TLoginThrottle rechargeThrottle_;
  TLogBursts rechargeLog_;
  TSmsLimits smsLimits_;

  std::vector<TEntry> sessions_;
  std::unordered_map<const TConnectedUser*, int> position_;
  std::unordered_map<TSessionHandle, TConnectedUser*> byHandle_;
  TSessionHandle nextHandle_ = 1;
  TIndex<int32_t> byUser_;
  TIndex<int32_t> byWorkstation_;
  TIndex<std::string> byLogin_;
  TIndex<std::string> byIP_;
  TIndex<std::string> byMAC_;
  TIndex<int32_t> byOctet_;

  struct TForcedOrder {
    int32_t idWorkstation;
    int32_t idUser;
    TDateTime until;
  };
  std::vector<TForcedOrder> forcedOrders_;

  std::unique_ptr<TSwitchableServer> radiusAuth_;
  std::unique_ptr<TSwitchableServer> radiusAcct_;
  std::unique_ptr<TSwitchableServer> logReceiver_;
  TAutoMACDisabledUsers autoMACDisabled_;
  std::unique_ptr<EventLoop::Timer> stillConnectedTimer_;
  std::unique_ptr<EventLoop::Timer> chargingTimer_;
  std::set<std::string> notices_;
  int64_t longestHoldMicros_ = 0;
  // Last: its jobs stop before the rest of the manager goes.
  std::unique_ptr<TPeerJobs> peerJobs_ = std::make_unique<TPeerJobs>();
};

// A MAC text reduced to its hex digits, upper case ("00-1a-2B..." -> "001A2B...").
std::string MacKey(std::string_view mac);

// The program's connection manager, created by the engine start.
extern ProgramInstance<TConnectionManager> ConnectionManager;

}  // namespace qw
