#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CommonQuaywise/ConsoleSections.h"
#include "platform/DateTime.h"
#include "platform/EventLoop.h"
#include "platform/ProgramInstance.h"
#include "sessions/CommandTransport.h"
#include "sessions/MessageCatalogue.h"
#include "sessions/PeerGate.h"
#include "sessions/SocketInfo.h"

namespace qw {

class TEnStringList;
class TSocketsManager;

// What the dispatcher hands to a message handler. Valid for the handler's call only.
class TMessageContext {
 public:
  TMessageContext(TSocketsManager& server, const TEnStringList& values, TConnectionId connection,
                  const std::string& body, int32_t number, const TCatalogueEntry& entry,
                  bool ownOrigin = false)
      : Server(server),
        Values(values),
        Connection(connection),
        Body(body),
        Number(number),
        Entry(entry),
        OwnOrigin(ownOrigin) {}

  TSocketsManager& Server;
  const TEnStringList& Values;
  const TConnectionId Connection;
  const std::string& Body;
  const int32_t Number;
  const TCatalogueEntry& Entry;
  // The server sent the message to itself (a scheduled task): no connection, no reply.
  const bool OwnOrigin;

  // Answers on the connection the message came on; nothing for the server's own messages.
  void SendReply(const std::string& text) const;
  // "ErrorMsg=Error in command executing !" + " Source : " + label, logged as
  // "Error in manager request : " + label at level 0.
  void ReplyCommandError(std::string_view label) const;
  // The operator the records of a console request are booked to: the one logged in on the
  // connection (the request's own "IDOperator" is the peer's word and is not trusted); 1,
  // the server's operator, for the server's own messages. Raises when there is none.
  int32_t GetIDOperator() const;
  // The record of the connection, or nullptr once it has closed.
  TSocketInfo* Info() const;
};

// The command server on TCP 9393: one record per connection, the dispatcher of received
// messages, and the routing every engine uses to reach the clients. The bytes (listener,
// connections, reading in turns, buffered sends and their limits) are its transport's.
//
// Threads: the listener and its connections run on the engine loop given at creation.
// Every operation may also be called from another thread that holds ServerLock (work
// handed to the main thread); all state is guarded by ServerLock, which every operation
// takes itself. Handlers are called holding ServerLock.
//
// Not errors: sending to a connection that has closed (skipped, traced); an unknown or
// unhandled message number (ignored, no reply); a message refused by the peer gate
// (answered as a failed command, the connection stays open; logged once per peer address
// and burst, with a count); a connection silent for longer than its idle limit (closed,
// logged the same way).
class TSocketsManager {
 public:
  static constexpr uint16_t kDefaultPort = 9393;

  using THandler = std::function<void(TMessageContext&)>;

  // The settings the status block shows.
  struct TStatusSettings {
    TDateTime lastCompleteBackup = 0;
    TDateTime lastPartialBackup = 0;
    int32_t availableSms = 0;
  };
  // Where the status block takes its values from, installed by the engine wiring; until
  // then it shows no sibling server, a stopped second LAN and zero settings.
  struct TStatusSources {
    std::function<int32_t()> connectedSiblings;
    std::function<bool()> hotspotLan2Started;
    std::function<TStatusSettings()> settings;
  };
  // One UserAlerts row, as column texts.
  struct TAlertRow {
    std::string Width;
    std::string Height;
    bool FullScreen = false;
    std::string Html;
  };
  // Reads an alert row; nothing when there is none. May raise (read as none).
  using TAlertSource = std::function<std::optional<TAlertRow>(int32_t idUserAlert)>;
  // How long a connection that has spoken may stay silent, by what it said it is; 0 for
  // no limit. A workstation that says nothing for its alive time-out is offline anyway; a
  // console with an operator logged in is never closed for silence.
  struct TIdleLimits {
    std::chrono::milliseconds workstation{std::chrono::seconds(150)};
    std::chrono::milliseconds other{std::chrono::seconds(600)};
  };

  // Creates the listener inactive. bindAddress is a dotted IPv4 address ("0.0.0.0": all);
  // port 0 picks a free one (tests).
  explicit TSocketsManager(EventLoop& loop, uint16_t port = kDefaultPort,
                           std::string bindAddress = "0.0.0.0", TTransportLimits limits = {});
  // Closes the listener and every connection.
  ~TSocketsManager();
  TSocketsManager(const TSocketsManager&) = delete;
  TSocketsManager& operator=(const TSocketsManager&) = delete;

  // Activates the listener and disconnects any connection left from before. A failure is
  // logged as "Error opening 9393 TPC port !" at level 0 and leaves it inactive.
  void Open();
  bool Active() const;
  // The port the listener is bound to (the chosen one when created with port 0).
  uint16_t Port() const;

  // Handlers, by message number. A number must be in the catalogue; registering again
  // replaces the handler.
  void RegisterHandler(int32_t number, THandler handler);
  TPeerGate& Gate() { return gate_; }
  void SetStatusSources(TStatusSources sources);
  void SetAlertSource(TAlertSource source);
  void SetIdleLimits(const TIdleLimits& limits);
  TCommandTransport& Transport() { return transport_; }

  // The reassembler's message event: parses, traces, gates and dispatches one body.
  void MessageReceived(std::string body, TConnectionId connection);
  // A message of the server's own origin (scheduled tasks): dispatched to its handler
  // without a connection and past the gate; its replies go nowhere. Takes ServerLock.
  void DispatchOwnMessage(const std::string& body);

  // Lookups, over the open connections in the order they were accepted.
  int32_t CountSockets(int32_t kind);
  TConnectionId FindWorkstationSocket(int32_t idWorkstation);
  TConnectionId FindManagerSocket(int32_t idManager);
  // The BoundID of the first workstation whose host name matches (trimmed, any case); -1.
  int32_t FindWorkstationByHost(std::string_view host);
  void UnbindID(int32_t id, int32_t kind);
  // Unbinds the id everywhere, then binds it to this connection.
  void BindID(TConnectionId connection, int32_t id, int32_t kind);
  TSocketInfo* Info(TConnectionId connection);
  // The peer's dotted address, or empty once the connection has closed.
  std::string PeerAddress(TConnectionId connection);
  // Whether a console with an operator logged in connects from this dotted address. Takes
  // ServerLock.
  bool HasServedConsoleAt(const std::string& address);
  // The peer address a workstation's session was opened from (its login, message 10):
  // the session's requests are served to a connection from that address only, so a
  // connection that took the workstation's name later never inherits them. A session no
  // login recorded is held by the address that acts on it first. One entry per
  // workstation, replaced by its next session. Take ServerLock.
  void NoteSessionHolder(int32_t idWorkstation, int32_t idSession, const std::string& address);
  bool HoldsSession(int32_t idWorkstation, int32_t idSession, std::string_view address);
  size_t ConnectionCount();

  // Sending: each text goes out as one frame.
  void SendToSocket(TConnectionId connection, const std::string& text);
  void SendToWorkstation(int32_t idWorkstation, const std::string& text);
  void SendToAllWorkstations(const std::string& text);
  // idManager -1: every console except exceptIdManager (-1 excepts none).
  void SendToManager(const std::string& text, int32_t idManager, int32_t exceptIdManager);
  // To every console connection, with or without an operator (the notice that the
  // database is about to be maintained must reach a console at its login screen too);
  // exceptIdManager -1 excepts none.
  void SendToAllConsoles(const std::string& text, int32_t exceptIdManager = -1);
  void SendForcedLoginResult(int32_t idWorkstation, int32_t idManager, const std::string& text);
  // Message 200, the consoles' refresh notice, to every console: "Sections=" with the low
  // 16 bits of sections (the kSection bits and combinations of ConsoleSections.h) and the
  // status block. The one builder of message 200; a failure is logged with
  // "[NotifyManagerUpdate]".
  // At most one notice per kNoticeInterval: the first goes at once, the later ones of the
  // interval are merged (their sections joined) and sent when it ends, from the engine
  // loop, with the status block of that moment. Nothing is sent, or kept, while no
  // console is served.
  void NotifyManagers(int32_t sections);
  static constexpr std::chrono::milliseconds kNoticeInterval{1000};
  std::string GetStatusBlock();
  // The lines of alert message 63 (keys LargAvviso, AltAvviso, FSAvviso, HtmlAvviso; with
  // "BG" before "Avviso" in the background form); empty when the alert is missing or
  // cannot be read.
  std::string GetAlertText(int32_t idUserAlert, bool background);

  // Calls done(true) as soon as no console is connected (at once when none is), or
  // done(false) after timeout. Checked on the engine loop every 100 ms; a newer wait
  // replaces an older one, which is told false.
  void WaitForManagersToClose(std::chrono::milliseconds timeout, std::function<void(bool)> done);

 private:
  void OnAccepted(TConnectionId id);
  void OnClosed(TConnectionId id);
  std::chrono::milliseconds IdleLimit(TConnectionId id);
  void RecordAnnouncement(int32_t number, const TEnStringList& values, TConnectionId connection);
  void Dispatch(int32_t number, const TEnStringList& values, const std::string& body,
                TConnectionId connection);
  void RunHandler(int32_t number, const TEnStringList& values, const std::string& body,
                  TConnectionId connection, bool ownOrigin);
  void RefuseRequest(const TCatalogueEntry& entry, TGateRefusal refusal, TConnectionId connection);
  void OnWaitTick();
  void SendNotice(int32_t sections);
  void OnNoticeTimer();

  EventLoop& loop_;

  // Guarded by ServerLock.
  std::map<TConnectionId, TSocketInfo> infos_;  // by id: the order of acceptance
  std::unordered_map<int32_t, THandler> handlers_;
  struct TSessionHolder {
    int32_t idSession = 0;
    std::string address;
  };
  std::unordered_map<int32_t, TSessionHolder> sessionHolders_;  // by IDWorkstation
  TPeerGate gate_;
  TStatusSources sources_;
  TAlertSource alertSource_;
  TIdleLimits idleLimits_;
  std::unique_ptr<EventLoop::Timer> waitTimer_;
  std::function<void(bool)> waitDone_;
  std::chrono::steady_clock::time_point waitDeadline_;
  // Message 200 merged within its interval.
  std::unique_ptr<EventLoop::Timer> noticeTimer_;
  std::chrono::steady_clock::time_point lastNotice_{};
  int32_t pendingSections_ = 0;
  bool noticePending_ = false;
  // Last: its connections go first when the manager goes.
  TCommandTransport transport_;
};

// The program-wide command server.
extern ProgramInstance<TSocketsManager> SocketsManager;

// Message 200 through the program-wide command server (TSocketsManager::NotifyManagers);
// nothing while there is none. The senders of every engine call this.
void NotifyManagers(int32_t sections);

// Notification codes of message 231.
enum TConsoleNotification : int32_t {
  kNotifyUserNote = 1,         // login of a customer whose account has a note
  kNotifyNegativeBalance = 2,  // login of a post-paid customer below 0
  kNotifyCreditLow = 3,
  kNotifyPostPaidLogout = 4,
  kNotifyPostPaidLogoutWiFi = 5,  // hotspot and remote-location sessions
  kNotifyNewOrder = 6,
  kNotifyPrintCharged = 7,
  kNotifyUrlOrBlocked = 8,  // URL visited; destination blocked by the per-user firewall
};

// The body of message 231, the consoles' notification of a customer's event (the one
// builder of it): "TipoMessaggio=231", "CodiceNotifica=", "IDUser=" (0 when no customer is
// concerned) and "Param=", in this order. The parameter loses its CR and LF, so it cannot
// add lines of its own.
std::string ConsoleNotificationMessage(int32_t code, int32_t idUser, std::string_view param);
// Message 231 to every console with an operator logged in; nothing without a command
// server. (Message 200, the refresh notice, is NotifyManagers above.)
void NotifyConsoles(int32_t code, int32_t idUser, std::string_view param);

}  // namespace qw
