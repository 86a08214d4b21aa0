#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/LogBursts.h"
#include "platform/ProgramInstance.h"
#include "platform/Socket.h"
#include "portal/ConnectionSocket.h"
#include "portal/PortalPages.h"
#include "portal/WebServerSettings.h"
#include "portal/WebSite.h"

namespace qw {

// The embedded HTTP/1.1 server: connection threads and the idle watchdog. Each connection
// has one blocking thread to itself, the thread that took it from accept: the threads
// wait in accept themselves, so a connection costs no hand-off from a listener, and one
// that finished its connection waits there a while for the next one before it ends, so
// that busy servers do not pay a thread start per connection. While any thread serves,
// another waits in accept. Limits: at most MaxConnections connections,
// MaxConnectionsPerClient per peer address. A connection over the per-address cap is
// closed at once and counted. When all places are taken, room is kept for addresses that
// hold few connections: the address holding the most gives one up when it holds at least
// two more than the newcomer's (one waiting for a request first, else the request slowest
// to arrive, else an answer under way); otherwise the connection that has waited longest
// for a request (a kept one between requests, or one that has sent nothing yet) is closed
// to make room, and when none waits the new one is refused. Refusals and evictions are
// logged once per burst (RefusalBurst), followed by a line that counts the ones left out.
//
// Threads: Start and Stop on one thread (the engine thread); SetPortalPages from any.
// Stop returns only when every thread it started has been joined.
class TWebServer {
 public:
  explicit TWebServer(TWebServerSettings settings);
  ~TWebServer();
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Checks the web folder and its default document, binds and starts the first
  // connection thread.
  // False, with the reason logged, when it cannot; then nothing listens.
  bool Start();
  void Stop();

  bool Running() const { return running_.load(); }  // WebServerRunning
  uint16_t Port() const { return site_.Port(); }
  const TWebServerSettings& Settings() const { return site_.Settings(); }
  size_t ActiveConnectionCount() const;
  size_t ThreadCount() const;  // connection threads, serving or waiting in accept
  uint64_t RefusedConnections() const { return refused_.load(); }
  uint64_t EvictedConnections() const;  // closed to make room
  const TBodyBudget& Bodies() { return site_.Bodies(); }
  THostNameCache& HostNames() { return site_.HostNames(); }

  void SetPortalPages(std::shared_ptr<TPortalPages> pages) {
    site_.SetPortalPages(std::move(pages));
  }
  std::shared_ptr<TPortalPages> PortalPages() const { return site_.PortalPages(); }

 private:
  bool StartThread();
  void ConnectionThread();
  std::shared_ptr<TSocket> AcceptConnection(int& error);
  bool Admit(const std::shared_ptr<TSocket>& socket);
  bool MakeRoom(const std::string& client);
  std::shared_ptr<TSocket> FromHeaviestClient(const std::string& client) const;
  std::shared_ptr<TSocket> LongestIdle() const;
  void Refuse(const std::string& address);
  void Serve(const std::shared_ptr<TSocket>& socket);
  void Unregister(const std::shared_ptr<TSocket>& socket);
  void JoinFinished();
  void WatchdogLoop();

  TWebSite site_;  // what the connection threads read
  TTcpSocket listening_;
  std::atomic<bool> running_{false};
  std::thread watchdog_;

  // The registry (WebConnections) and what it guards.
  mutable std::mutex lock_;
  std::condition_variable changed_;  // at stop: a connection or a thread ended
  // The watchdog's wake-up: the first connection after none (the ticks start anew) or
  // the stop. Not every connection's end: on a busy server that would wake it for nothing.
  std::condition_variable watchdogWake_;
  bool ticksRestart_ = false;
  std::list<std::shared_ptr<TSocket>> connections_;
  std::map<std::thread::id, std::thread> threads_;  // the connection threads
  std::vector<std::thread> finished_;               // ended, waiting to be joined
  size_t acceptors_ = 0;                            // threads waiting in accept
  std::map<std::string, size_t> perClient_;
  size_t evicting_ = 0;  // evicted connections whose threads have not ended them yet
  uint64_t evicted_ = 0;
  bool stopping_ = false;
  // Refused connections and threads that could not start: one line per burst, then a
  // count line.
  TLogBursts refusals_;
  std::atomic<uint64_t> refused_{0};
};

// The program's web server; exists while the engines run and the web server is on.
extern ProgramInstance<TWebServer> WebServer;

}  // namespace qw
