#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/EventLoop.h"
#include "platform/ProgramInstance.h"
#include "platform/Socket.h"
#include "sessions/MessageCatalogue.h"
#include "sessions/PeerGate.h"
#include "sessions/SocketInfo.h"

namespace qw {

class TEnStringList;
class TMessagePartsReader;
class TSocketsManager;

// A connection of the command server, by the order it was accepted in; 0 is none. An id
// is never reused, so a handler that keeps one can only reach its own connection, or
// nothing once it has closed.
using TConnectionId = uint64_t;

// What the dispatcher hands to a message handler. Valid for the handler's call only.
class TMessageContext {
 public:
  TMessageContext(TSocketsManager& server, const TEnStringList& values, TConnectionId connection,
                  const std::string& body, int32_t number, const TCatalogueEntry& entry)
      : Server(server),
        Values(values),
        Connection(connection),
        Body(body),
        Number(number),
        Entry(entry) {}

  TSocketsManager& Server;
  const TEnStringList& Values;
  const TConnectionId Connection;
  const std::string& Body;
  const int32_t Number;
  const TCatalogueEntry& Entry;

  // Answers on the connection the message came on.
  void SendReply(const std::string& text) const;
  // "ErrorMsg=Error in command executing !" + " Source : " + label, logged as
  // "Error in manager request : " + label at level 0.
  void ReplyCommandError(std::string_view label) const;
  // The request's "IDOperator"; 1 (logged at level 0) when missing or not a number.
  int32_t GetIDOperator() const;
  // The record of the connection, or nullptr once it has closed.
  TSocketInfo* Info() const;
};

// The command server on TCP 9393: the listener, one record per connection, the
// dispatcher of received messages, and the routing every engine uses to reach the
// clients.
//
// Threads: the listener and its connections run on the engine loop given at creation.
// Every operation may also be called from another thread that holds ServerLock (work
// handed to the main thread); all state is guarded by ServerLock, which every operation
// takes itself. Handlers run under ServerLock.
//
// Not errors: sending to a connection that has closed (skipped, traced); an unknown or
// unhandled message number (ignored, no reply); a message refused by the peer gate
// (logged once, answered as a failed command, the connection stays open).
class TSocketsManager {
 public:
  static constexpr uint16_t kDefaultPort = 9393;
  // A reader that lets this much output pile up is disconnected.
  static constexpr size_t kMaxPendingOutput = 16 * 1024 * 1024;
  // Bytes read from one connection per readiness event, so one busy peer cannot starve
  // the others (the rest is read on the next turn of the loop).
  static constexpr size_t kReadBudget = 256 * 1024;
  // Sent bytes are cut off the front of a pending output once there are this many.
  static constexpr size_t kCompactOutputAfter = 1024 * 1024;

  using THandler = std::function<void(TMessageContext&)>;

  // Values of engines built later; until they are registered the status block shows no
  // sibling server and a stopped second LAN.
  struct TStatusSources {
    std::function<int32_t()> connectedSiblings;
    std::function<bool()> hotspotLan2Started;
  };

  // Creates the listener inactive. bindAddress is a dotted IPv4 address ("0.0.0.0": all);
  // port 0 picks a free one (tests).
  explicit TSocketsManager(EventLoop& loop, uint16_t port = kDefaultPort,
                           std::string bindAddress = "0.0.0.0");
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

  // The reassembler's message event: parses, traces, gates and dispatches one body.
  void MessageReceived(const std::string& body, TConnectionId connection);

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
  size_t ConnectionCount();

  // Sending: each text goes out as one frame.
  void SendToSocket(TConnectionId connection, const std::string& text);
  void SendToWorkstation(int32_t idWorkstation, const std::string& text);
  void SendToAllWorkstations(const std::string& text);
  // idManager -1: every console except exceptIdManager (-1 excepts none).
  void SendToManager(const std::string& text, int32_t idManager, int32_t exceptIdManager);
  void SendForcedLoginResult(int32_t idWorkstation, int32_t idManager, const std::string& text);
  // Message 200 to every console; a failure is logged with "[NotifyManagerUpdate]".
  void NotifyManagers(int32_t sections);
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
  struct TConnection;

  void OnListenerReady();
  void OnConnectionEvent(TConnectionId id, uint32_t events);
  void ReadConnection(TConnectionId id);
  void FlushConnection(TConnectionId id);
  void CloseConnection(TConnectionId id);
  void CloseAllConnections();
  void PauseAccepting();
  void QueueOutput(TConnectionId id, TConnection& c, std::string_view frame);
  void RecordAnnouncement(int32_t number, const TEnStringList& values, TConnectionId connection);
  void Dispatch(int32_t number, const TEnStringList& values, const std::string& body,
                TConnectionId connection);
  void RefuseRequest(const TCatalogueEntry& entry, TGateRefusal refusal, TConnectionId connection);
  TConnection* Find(TConnectionId id);
  void OnWaitTick();

  EventLoop& loop_;
  const uint16_t requestedPort_;
  const std::string bindAddress_;

  // Guarded by ServerLock.
  std::unique_ptr<TMessagePartsReader> reader_;
  TTcpSocket listener_;
  std::unique_ptr<EventLoop::FdWatch> listenWatch_;
  std::unique_ptr<EventLoop::Timer> acceptRetry_;
  std::map<TConnectionId, std::unique_ptr<TConnection>> connections_;
  TConnectionId nextId_ = 1;
  std::unordered_map<int32_t, THandler> handlers_;
  TPeerGate gate_;
  TStatusSources sources_;
  std::unique_ptr<EventLoop::Timer> waitTimer_;
  std::function<void(bool)> waitDone_;
  std::chrono::steady_clock::time_point waitDeadline_;
};

// The program-wide command server.
extern ProgramInstance<TSocketsManager> SocketsManager;

}  // namespace qw
