#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CommonQuaywise/HookSlot.h"
#include "CommonQuaywise/LogBursts.h"

namespace qw {

class TConnectionManager;
class TConnectedUser;
struct TRadiusServerPair;

// The RADIUS subsystem's side of the decisions; its engines put these in at start.
//
// The connection manager's two RADIUS servers, built for each new manager by the engine
// start (both off until switched on).
class TRadiusServersMaker {
 public:
  virtual ~TRadiusServersMaker() = default;
  virtual TRadiusServerPair MakeRadiusServers(TConnectionManager& manager) = 0;
};
extern THookSlot<TRadiusServersMaker> RadiusServersMaker;

// Asks the outside RADIUS server whether a login and clear password are accepted; blocks
// for the answer, with retries, so never called holding ServerLock.
class TOutsideRadiusLogin {
 public:
  virtual ~TOutsideRadiusLogin() = default;
  virtual bool Accepts(const std::string& host, uint16_t port, const std::string& secret,
                       const std::string& login, const std::string& password) = 0;
};
extern THookSlot<TOutsideRadiusLogin> OutsideRadiusLogin;

struct TLocation;
struct TRadiusRequestData;

// What the RADIUS servers remember of their access servers between requests, so that a
// forged or replayed request has no effect:
// - the locations whose access server has sent a Message-Authenticator once: from then on
//   their Access-Requests without one are dropped (in memory only: the Locations table
//   has no column for it, so a restart forgets it until the next one arrives);
// - per open session (location and Acct-Session-Id), the last Acct-Session-Time and
//   Event-Timestamp seen, so that an older request, or one from an earlier session of
//   that id, is dropped; and its last Interim-Update, so that the same one again (a
//   retransmission, or a copy replayed from anywhere) changes nothing;
// - the sessions that accounting named but that are not open here, so that the access
//   server is told to end each at most once per kDisconnectInterval and the log tells it
//   once.
// Drops are counted and logged once per burst. Caller holds ServerLock.
class TRadiusPeerMemory {
 public:
  static constexpr size_t kMaxAccountedSessions = 20000;
  // An access server's Acct-Session-Time may run ahead of our clock by this much.
  static constexpr int64_t kSessionTimeSlackSeconds = 120;
  static constexpr std::chrono::seconds kDisconnectInterval{30};

  // What an accounting request of an open session brings.
  enum class TNews { kNew, kRepeat, kStale };

  TRadiusPeerMemory();

  // True when a request of this location from sender may be decided: a remote location
  // (not LocalLan) with StaticIP and a Hostname accepts only its Hostname's address.
  bool SenderAllowed(const TLocation& location, const std::string& sender);
  // True when an Access-Request of this location with (or without) a Message-Authenticator
  // may be decided; remembers the location once it sent one.
  bool AuthenticatorAllowed(const TLocation& location, bool present, const std::string& sender);
  // Judges an accounting request of the open session key (opened at sessionStart,
  // ageSeconds ago by our clock) and remembers it: kStale (dropped, counted) when it is older
  // than the last one seen or longer than the session; kRepeat for an Interim-Update that
  // says what the last one said (same Acct-Session-Time, Event-Timestamp and counters, or
  // the very same bytes); else kNew.
  TNews Judge(const std::string& key, double sessionStart, int64_t ageSeconds,
              const TRadiusRequestData& request);
  void SessionClosed(const std::string& key) { accounted_.erase(key); }
  // Accounting named the session key, which is not open here: true when its access server
  // is to be told to end it now (not within kDisconnectInterval of the last time). first:
  // the first time since the start.
  bool EndAtAccessServer(const std::string& key, bool& first,
                         std::chrono::steady_clock::time_point now);
  // LocalDateTimeToUnix of a local date, the conversion kept per local minute (it costs a
  // dozen time-zone lookups and the accounting asks it twice a request).
  int64_t UnixSeconds(double localDateTime);
  // A request dropped for reason; counted and logged once per burst, and the senders of one
  // reason fold into one count line.
  void Drop(const std::string& sender, const std::string& reason);

  uint64_t Dropped() const { return dropped_; }
  size_t AccountedSessions() const { return accounted_.size(); }

 private:
  // The Interim-Updates of a session whose copies are recognised by their bytes.
  static constexpr size_t kRememberedInterims = 4;
  // What an Interim-Update said of its session.
  struct TInterim {
    std::optional<uint32_t> SessionTime, EventTimestamp;
    std::optional<uint32_t> InputOctets, OutputOctets, InputGigawords, OutputGigawords;
    bool operator==(const TInterim&) const = default;
  };
  struct TAccounted {
    double SessionStart = 0;
    std::optional<uint32_t> SessionTime;
    std::optional<uint32_t> EventTimestamp;
    std::optional<TInterim> LastInterim;
    std::vector<std::string> Fingerprints;  // of the last interims, the newest last
  };
  static TInterim InterimOf(const TRadiusRequestData& request);
  static bool Repeats(const TAccounted& e, const TRadiusRequestData& request);

  std::unordered_set<int32_t> sendsAuthenticator_;
  std::unordered_map<std::string, TAccounted> accounted_;
  // Sessions ended at their access server -> when it was last told.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> ended_;
  std::unordered_map<int64_t, int64_t> minutes_;  // local minute -> its Unix time
  uint64_t dropped_ = 0;
  TLogBursts log_;
};

// What the decisions read of a RADIUS request, already decoded by the server that received
// it (the packet codec lives with the RADIUS stack; this side knows no bytes). Absent
// attributes are empty optionals.
struct TRadiusRequestData {
  uint8_t Code = 0;    // 1 Access-Request, 4 Accounting-Request
  std::string Sender;  // the address the request came from
  std::optional<std::string> UserName;
  std::optional<std::string> AcctSessionId;
  std::optional<std::string> NASIdentifier;
  std::optional<std::string> CallingStationId;
  std::optional<std::string> FramedIPAddress;  // dotted text of the four bytes
  std::optional<std::string> WISPrLogoffURL;
  std::optional<uint32_t> AcctStatusType;
  std::optional<uint32_t> AcctInputOctets;
  std::optional<uint32_t> AcctOutputOctets;
  std::optional<uint32_t> AcctInputGigawords;
  std::optional<uint32_t> AcctOutputGigawords;
  std::optional<uint32_t> AcctSessionTime;
  std::optional<uint32_t> EventTimestamp;
  // Equal for two copies of the same request only (an accounting request's authenticator
  // is a digest of all its bytes and the secret); empty when unknown.
  std::string Fingerprint;
  // The request carried a Message-Authenticator (the server checked it against the secret).
  bool MessageAuthenticator = false;
  // The receiving servers' memory of their peers; null: nothing is remembered.
  TRadiusPeerMemory* Peers = nullptr;

  // How the request proves its password. kNone: neither User-Password nor CHAP-Password;
  // kUnreadable: the attribute is there but cannot be read (bad length, no secret).
  enum class TProof { kNone, kPAP, kCHAP, kUnreadable };
  TProof Proof = TProof::kNone;
  // True when the request's password (PAP, case ignored) or CHAP response matches expected.
  // Sends nothing: the decision answers once.
  std::function<bool(const std::string& expected)> PasswordMatches;
};

// The one answer to a request, encoded by the server that received it. Numbers that are
// unset are not sent.
struct TRadiusAnswer {
  enum class TKind { kNone, kAccessAccept, kAccessReject, kAccountingResponse };
  TKind Kind = TKind::kNone;
  // Access-Reject: the text as the reject carries it (the server URL-encodes it and cuts it
  // to 253 bytes). Access-Accept: the text as it stands.
  std::string ReplyMessage;
  std::string WISPrRedirectionURL;  // already a URL, at most 247 bytes (a vendor attribute)
  std::optional<uint32_t> SessionTimeout;
  std::optional<uint32_t> IdleTimeout;
  std::optional<uint32_t> AcctInterimInterval;
  std::optional<uint32_t> WISPrBandwidthMaxUp;
  std::optional<uint32_t> WISPrBandwidthMaxDown;
  std::optional<uint32_t> ChilliSpotMaxTotalOctets;
  std::optional<uint32_t> MikrotikTotalLimit;
  std::optional<uint32_t> MikrotikTotalLimitGigawords;
  // Access-Accept: the handle (TSessionHandle) of the session it opened.
  uint64_t Session = 0;
};

// The access and accounting decisions of the connection manager's two RADIUS servers.
// Each call takes ServerLock for its whole length and releases it on every path. Requests
// that cannot be decided (missing keys, an unknown location, a sender or request the
// peer memory drops, exceptions) get no answer, so that the access server retries or
// gives up by its rules.
//
// The location is checked before the login, so the answer tells nothing of logins to a
// stranger; an unknown login and a wrong password get one text. Password checks go
// through the connection manager's login throttle, with the access server's address and
// the device's Calling-Station-Id as the source: a source the guesser names himself, so a
// login held back from everywhere is held back at every device but the customer's own
// (one that passed it since the start, or the one his Users row names), and a request
// without a Message-Authenticator never counts against the customer's own device.
//
// An accounting request acts only on a remote-location session (kind 3) opened for the
// same location: its NAS-Identifier and Acct-Session-Id must be the session's, never just
// any session with that login, and never a request older than the last one seen for it;
// the same Interim-Update again is answered and changes nothing. Start and Interim-Update
// of a session that is not open here are answered, and the access server is asked to end
// that session (a Disconnect-Request to the request's sender).
class TRadiusDecisions {
 public:
  explicit TRadiusDecisions(TConnectionManager& manager) : manager_(manager) {}

  TRadiusAnswer Authenticate(const TRadiusRequestData& request);
  TRadiusAnswer Account(const TRadiusRequestData& request);

  // "http://" + address + "/LoginOK.htm?Username=" + the login URL-encoded, cut at a whole
  // escape so that the URL fits one vendor attribute (247 bytes).
  static std::string RedirectionURL(const std::string& serverAddress, const std::string& login);
  // The Access-Accept's limits of a session opened at a location of that device type.
  static void AddAcceptLimits(const TConnectedUser& session, int32_t deviceType,
                              TRadiusAnswer& answer);
  // The bandwidth limits of the customer's group (WISPr, bits per second: the group's band
  // x 8192, at most 2^32 - 1).
  static void AddGroupBands(int32_t idGroup, TRadiusAnswer& answer);

 private:
  TRadiusAnswer AuthenticateLocked(const TRadiusRequestData& request, std::string& userQuery);
  TRadiusAnswer AccountLocked(const TRadiusRequestData& request);
  int SessionOfRequest(const TRadiusRequestData& request, const std::string& login) const;
  // The index of the request's location, else -1; refused when the location is known but
  // its sender or the request must be dropped (the peer memory counts the drop).
  int LocationOfRequest(const TRadiusRequestData& request, bool& refused) const;
  static void UpdateTraffic(TConnectedUser& session, const TRadiusRequestData& request);
  // Asks the access server of an accounting request to end the session it names, which is
  // not open here (at most once per TRadiusPeerMemory::kDisconnectInterval); logged once.
  static void EndAtAccessServer(const TRadiusRequestData& request, const std::string& accounted);

  TConnectionManager& manager_;
};

// The default address of the access gateway's logoff page (setting
// RadiusDefaultLogoffAddress), used when an Access-Request carries no WISPr-Logoff-URL.
std::string DefaultLogoffURL();

// text URL-encoded (blanks as "%20") and cut to at most max bytes at a whole escape: what
// fits in an attribute.
std::string URLEncodedWithin(std::string_view text, size_t max);

}  // namespace qw
