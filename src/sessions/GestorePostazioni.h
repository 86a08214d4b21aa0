#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CommonQuaywise/Money.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "datastore/DbParam.h"
#include "platform/DateTime.h"
#include "platform/ProgramInstance.h"

namespace qw {

class TdmDBCommon;
class TDbQuery;

// What a session's end tells the workstations manager about the session.
struct TSessionFlagsInfo {
  int32_t IDWorkstation = 0;
  int32_t ConncectionType = kConnectionWired;
  int32_t NavigationMode = 1;  // 0 post-paid
  Money ResidualCredit;
};

// The workstations manager: table Workstations, one row per public PC, kiosk PC or VoIP
// phone of the shop and one per hotspot device while it has a session. It keeps no state
// of its own: every operation reads and writes the database, with every value through the
// literal helpers and names and addresses compared by equality. Engine or main thread,
// each operation takes ServerLock.
class TGestorePostazioni {
 public:
  // The sessions and the consoles, as this manager reaches them. The session server's
  // engines give the program's (over ConnectionManager, which includes this class and so
  // is not included back, and SocketsManager); tests give their own. Without one, no
  // session is closed and the consoles are told through the command server.
  class TPeers {
   public:
    virtual ~TPeers() = default;
    // Closes the open session of a customer (TConnectionManager.LogoutUser); notice is the
    // message for the workstation, empty for none.
    virtual void LogoutUser(int32_t idUser, const std::string& notice) = 0;
    // The session open on a workstation takes a phone's new registration expiry.
    virtual void SetSessionSipExpiry(int32_t idWorkstation, TDateTime expiry) = 0;
    // Message 200 to the consoles.
    virtual void NotifyManagers(int32_t sections) = 0;
  };

  // The computers of the shop's network, as this manager asks about them; by default the
  // kernel's neighbour table and a resolver of its own (THostResolver). Nothing here waits
  // for a resolver: the workstations' hellos come under ServerLock.
  class TNetwork {
   public:
    using TFound = std::function<void(const std::string& ip)>;
    virtual ~TNetwork() = default;
    // Calls found, holding ServerLock, with the first IPv4 address of a computer's name
    // (empty when it has none): at once when the answer is known, else once the lookup
    // ended (never, when the manager is gone by then).
    virtual void LookUpHostIP(const std::string& computerName, TFound found) = 0;
    // The answer known now; nothing when not known yet (a lookup then starts).
    virtual std::optional<std::string> KnownHostIP(const std::string& computerName) = 0;
    // The MAC the neighbour table holds for an address, "00-00-00-00-00-00" when none.
    virtual std::string MacOfAddress(const std::string& ip) = 0;
  };

  // A workstation is taken offline after this long without a sign of life.
  static constexpr int64_t kAliveTimeoutSeconds = 120;
  // The notice that tells a workstation its session was closed.
  static constexpr const char* kLogoutNotice = "TipoMessaggio=3\r\n";

  explicit TGestorePostazioni(TdmDBCommon& db, std::unique_ptr<TPeers> peers = nullptr,
                              std::unique_ptr<TNetwork> network = nullptr);
  TPeers& Peers() { return *peers_; }
  TNetwork& Network() { return *network_; }

  // Queries over Workstations (the caller owns them); opened when open is set. type > 0
  // also selects the IDWorkstationType. FindByComputerName logs a failure at level 0
  // ("CreaateQueryForHostName error : ") and gives the query unopened; the others raise.
  std::unique_ptr<TDbQuery> FindByComputerName(const std::string& name, int32_t type, bool open);
  std::unique_ptr<TDbQuery> FindByIP(const std::string& ip, int32_t type, bool open);
  std::unique_ptr<TDbQuery> FindByID(int64_t idWorkstation, bool open);
  std::unique_ptr<TDbQuery> FindByUser(int64_t idUser, bool open);
  void DeleteWorkstation(int64_t idWorkstation);

  // Adds the record's row; the key the database gave it. A Windows-client computer
  // without a MAC gets the one the network reports for it, written to its row once its
  // name is looked up; the MAC of any other record is left out. A failure is logged at
  // level 0 ("Add Workstation error : ") and gives 0.
  int64_t AddWorkstation(TRecordPostazione& record);

  // The alive check of the scheduler's 30 s timer: every wired PC or kiosk PC silent for
  // 120 s or more (either way: a sign of life from the future counts too) has its session
  // closed and goes offline. A failure ends the pass, logged with "[CheckClientAlive]".
  void CheckAlive();

  // A phone's SIP registration from address ("name (ip)" or the bare address) for
  // expirySeconds (0: unregistered). Adds the phone's row when it has none; an offline PC
  // row with the same address gives way to the phone.
  void UpdateSIPRegistration(const std::string& address, int64_t expirySeconds);
  // A PC's hello: the phone row that holds the PC's address goes (its session closed
  // without a notice), once the PC's name is looked up.
  void RemovePhoneRowOfHost(const std::string& computerName);
  // Before a hello adds a row: the PC rows that nobody uses go, so that hellos of ever new
  // names cannot pile rows up. Such a row is a PC's (type 1) on which no customer ever
  // logged in (IDSession and IDUser 0), that nobody set up (no alias, public host name,
  // rate plan, group or kiosk group; no status bit but the Windows client's) and that gave
  // no sign of life since seenBefore (or never).
  void RemoveUnusedRows(TDateTime seenBefore);
  // How long an unused PC row is kept after its last sign of life.
  static constexpr double kUnusedRowDays = 1.0;

  // The workstation after a session ends: a hotspot or remote device's row goes; a wired
  // workstation loses "session open" and "locked", and is locked again when a post-paid
  // customer left a negative balance and the shop locks such workstations. The bits are
  // applied to the row's current value, so bits set meanwhile (maintenance) stay.
  void UpdateSessionFlags(const TSessionFlagsInfo& session);

 private:
  // The rows of where (its `?` bound to values); takes ServerLock.
  std::unique_ptr<TDbQuery> Query(const std::string& where, TDbParams values, bool open);
  void Notify(int32_t sections);
  void RemovePhoneRowAt(const std::string& ip);
  void FillMacAddress(int64_t idWorkstation, const std::string& ip);
  void Logout(int32_t idUser, const std::string& notice);

  TdmDBCommon& db_;
  std::unique_ptr<TPeers> peers_;
  std::unique_ptr<TNetwork> network_;
};

// The program's workstations manager, created by the engine start.
extern ProgramInstance<TGestorePostazioni> GestorePostazioni;

}  // namespace qw
