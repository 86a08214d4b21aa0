#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CommonQuaywise/LogBursts.h"
#include "platform/EventLoop.h"
#include "platform/ProgramInstance.h"

namespace qw {

class TEngineSequence;
class TEnStringList;
class TPeerGate;
class TSocketsManager;

// One sibling server of the chain (a row of Servers) and this server's client connection
// to its command port. The connection belongs to TGestoreServerMultipli.
struct TServer {
  int32_t IDServer = 0;
  int32_t Code = 0;
  std::string Name;
  std::string Address;   // as the row has it: host name or IP
  std::string Resolved;  // dotted IPv4 of Address; empty when it does not resolve
};

// The federation of the chain's servers: one outgoing connection to every sibling listed
// in Servers (this server's own row taken out), kept open by a reconnect timer, over which
// this server asks the siblings about logins it does not know (37, 39), fetches moved
// customers' document images (44) and imports a customer a sibling answers for (40).
//
// Threads. The connections run on the engine loop given at creation; their handlers take
// only the federation's own mutex, never ServerLock. The public operations may be called
// from any thread; those whose comment says "caller holds ServerLock" touch the database.
// A request waits at most kRequestWait after the last chunk from an asked sibling (and
// never longer than kLongestRequest) with ServerLock let go (ServerLockRelease): on the
// engine loop's thread by handling its messages in place (a nested wait), elsewhere on a
// condition. Requests never overlap: one that finds another waiting gives false after
// kRequestWait. What the replies bring is used once the lock is back.
//
// Trust. Replies count only on the connections this server opened, while a request
// waits, from a sibling it was sent to, once per sibling, and only of the answering type;
// a reply 40 only for the login asked, a reply 45 only for the image asked and with the
// length announced. Nothing of a reply is logged unmasked.
class TGestoreServerMultipli {
 public:
  static constexpr uint16_t kDefaultPort = 9393;
  static constexpr std::chrono::milliseconds kRequestWait{1500};
  static constexpr std::chrono::milliseconds kLongestRequest{10000};
  static constexpr std::chrono::milliseconds kReconnectInterval{5000};
  // Rows a sibling's list (43) may add.
  static constexpr int32_t kMaxListedServers = 64;
  // Bytes waiting to go to one sibling before its connection is dropped.
  static constexpr size_t kMaxUnsent = 1u << 20;

  struct TOptions {
    // The siblings' command port (moved like this server's own in tests).
    uint16_t port = kDefaultPort;
    // This computer's addresses, for finding the own row; empty: its adapters' and the
    // computer name's.
    std::vector<std::string> ownAddresses;
    // Whether the public address is asked for when no own address matches a row.
    bool usePublicAddress = true;
    std::chrono::milliseconds reconnectInterval = kReconnectInterval;
  };

  // Loads the servers (LoadServers) and, with autostart, starts the federation. Caller
  // holds ServerLock.
  TGestoreServerMultipli(EventLoop& loop, TOptions options, bool autostart);
  // Closes every connection.
  ~TGestoreServerMultipli();
  TGestoreServerMultipli(const TGestoreServerMultipli&) = delete;
  TGestoreServerMultipli& operator=(const TGestoreServerMultipli&) = delete;

  // (Re)reads Servers: closes every connection, finds the own row and keeps the others as
  // siblings (none when no own row is found); connects again when active. Caller holds
  // ServerLock.
  void LoadServers();
  // The federation on (connect all, reconnect timer on) or off (all closed).
  void Start();
  void Stop();
  bool Active() const;

  // Siblings whose connection is open.
  int32_t CountConnected() const;
  int32_t SiblingCount() const;
  // Index of the sibling with that code, -1 when none.
  int IndexOfServerCode(int32_t code) const;
  // This server's Code; 0 without an own row.
  int32_t OwnCode() const;
  // True when address (dotted IPv4) is a sibling's (own row excluded).
  bool IsSiblingAddress(std::string_view address) const;
  // The sibling at that address; nothing when none.
  std::optional<TServer> SiblingAt(std::string_view address) const;

  // Message 37 to every connected sibling: true when one answers "Trovato=TRUE". False
  // when inactive or nothing is connected. Caller holds ServerLock (let go while waiting).
  bool AskLoginExists(const std::string& login);
  // Message 39 to every connected sibling: true when a sibling's answer 40 was imported
  // as a local user. Caller holds ServerLock (let go while waiting).
  bool AskLogin(const std::string& login, const std::string& password);
  // Message 44 to the sibling at index: true when its image of user initialId was stored
  // as the document image of the local user finalId. Caller holds ServerLock (let go while
  // waiting).
  bool AskDocumentImage(int32_t initialId, int32_t finalId, int index, bool front);

  // The users answered with 40 to the sibling at address, whose takeover (42) is expected.
  bool AnsweredTo(std::string_view address, int32_t idUser) const;
  void RememberAnswer(std::string_view address, int32_t idUser);
  // Logs a refused request or reply, one line per kind and burst.
  void NoteRefused(const std::string& what);

 private:
  struct TConnection;
  struct TRequest;

  void ConnectAll();  // mutex_ held
  void Connect(TConnection& c);
  void CloseConnection(TConnection& c);
  void OnEvents(int32_t idServer, uint32_t events);
  void OnOpened(TConnection& c);  // mutex_ held
  void Flush(TConnection& c);
  void Queue(TConnection& c, const std::string& body);
  void OnChunk(int32_t idServer);
  void OnReply(int32_t idServer, const std::string& body);
  TConnection* Find(int32_t idServer);
  // Sends body to the connected siblings (all, or the one at index) and makes it the
  // waiting request; false when busy past kRequestWait or nothing was sent.
  bool Begin(int type, const std::string& body, int index, TRequest request);
  // Waits until done (mutex_ held when called) or time runs out; ServerLock let go.
  void Wait(bool (TGestoreServerMultipli::*done)() const);
  bool NotBusy() const { return !request_; }
  bool FoundOrAll() const;
  bool UserOrAll() const;
  bool OneReply() const;
  TRequest End();
  // Caller holds ServerLock.
  bool ImportUser(int32_t idServer, const std::string& body, const std::string& login);
  void NoteLocked(const std::string& what);  // mutex_ held
  void WritePendingLog();                    // mutex_ not held

  EventLoop& loop_;
  const TOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool active_ = false;
  std::optional<TServer> own_;
  std::string listBody_;  // message 43
  std::vector<std::unique_ptr<TConnection>> siblings_;
  std::unique_ptr<TRequest> request_;
  std::deque<std::pair<std::string, int32_t>> answered_;
  std::vector<std::string> pendingLog_;
  TLogBursts bursts_;
  std::unique_ptr<EventLoop::Timer> reconnect_;
};

// The program-wide federation, made by its start step whatever UseMultipleServers says
// (it runs only with the setting on).
extern ProgramInstance<TGestoreServerMultipli> GestoreServerMultipli;

// The handlers of the siblings' requests (37, 39, 42, 43, 44) and of the console's 228.
// 37-44 are answered only for addresses of configured siblings (43 for those of
// [Misc] SiblingListSenders, and only while no sibling is known). Handlers hold ServerLock.
void RegisterSiblingMessages(TSocketsManager& server);
// Lets the peer gate pass sibling requests from the siblings' addresses and, while no
// sibling is known, from SiblingListSenders'.
void InstallSiblingCheck(TPeerGate& gate);
// Message 229's first step: the image of a user moved from a sibling, asked for at the
// sibling its transfer record names. Caller holds ServerLock.
void FetchMovedUserImage(const TEnStringList& values);
// Reloads the servers and starts, or stops, after a new configuration. Takes ServerLock.
void ApplySiblingConfiguration();
// The start step GestoreServerMultipli (created with the configuration's
// UseMultipleServers, on the engine loop, the siblings' port moved by the test port
// offset), its stop step and release.
void AttachSiblingServers(TEngineSequence& sequence);

}  // namespace qw
