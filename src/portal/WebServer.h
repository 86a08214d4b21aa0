#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProgramInstance.h"
#include "platform/Socket.h"
#include "platform/UniqueFd.h"
#include "portal/CgiProcess.h"
#include "portal/HostNameCache.h"
#include "portal/HttpRequest.h"
#include "portal/MimeTypes.h"
#include "portal/PortalPages.h"
#include "portal/WebRoot.h"

namespace qw {

struct TWebServerConfig;

// Everything the server is started with; FromConfig fills it from the settings.
struct TWebServerSettings {
  uint16_t Port = 80;
  std::string BindAddress = "0.0.0.0";
  std::string RootFolder;  // the web folder
  THttpLimits Limits;
  size_t MaxConnections = 512;
  size_t MaxConnectionsPerClient = 32;
  std::chrono::milliseconds RequestTimeout{60000};
  std::chrono::milliseconds IdleTick{60000};
  // How long a connection thread without a connection waits for the next one.
  std::chrono::milliseconds ThreadLinger{10000};
  std::chrono::milliseconds CgiTimeLimit{30000};
  size_t CgiMaxOutput = 4 * 1024 * 1024;
  std::string CgiUser = "nobody";
  std::string MimeTypesFile = kSystemMimeTypes;

  // The section's values; an empty root is the WebServer folder beside the program, an
  // empty or malformed bind address is every address. Process parameters 2 and 3, when
  // given, are the port and the bind address (see ApplyParameters).
  static TWebServerSettings FromConfig(const TWebServerConfig& config,
                                       const std::vector<std::string>& parameters = {});
  // Parameter 2 (1-based) is the port when it is at most 9 decimal digits (an empty one
  // is port 0); parameter 3 the bind address when it is a dotted-quad IPv4 address. Other
  // values leave what was there.
  void ApplyParameters(const std::vector<std::string>& parameters);
};

// A dotted-quad IPv4 address: four decimal octets of 1 to 3 digits, each below 256.
bool IsDottedQuad(std::string_view text);

// One accepted connection. IdleTicks counts the watchdog's ticks since the last byte in
// or out; -1 once the watchdog has shut the connection.
struct TSocket {
  UniqueFd Handle;
  std::string RemoteAddress;  // dotted
  std::atomic<int32_t> IdleTicks{0};

  // Blocking I/O on the connection; false when it failed or the peer closed.
  size_t Recv(char* buffer, size_t size);
  // Sends everything in pieces of at most 16 KiB, resetting IdleTicks after each piece;
  // the bytes sent.
  size_t WriteAll(std::string_view data);
  void Shutdown();
};

// The embedded HTTP/1.1 server: connection threads and the idle watchdog. Each connection
// has one blocking thread to itself, the thread that took it from accept: the threads
// wait in accept themselves, so a connection costs no hand-off from a listener, and one
// that finished its connection waits there a while for the next one before it ends, so
// that busy servers do not pay a thread start per connection. While any thread serves,
// another waits in accept. Limits: at most MaxConnections connections,
// MaxConnectionsPerClient per peer address; a connection over either cap is closed at
// once, counted, and logged once per burst.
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
  uint16_t Port() const { return port_; }
  const TWebServerSettings& Settings() const { return settings_; }
  size_t ActiveConnectionCount() const;
  size_t ThreadCount() const;  // connection threads, serving or waiting in accept
  uint64_t RefusedConnections() const { return refused_.load(); }

  void SetPortalPages(std::shared_ptr<TPortalPages> pages);
  std::shared_ptr<TPortalPages> PortalPages() const;

  // What the connection threads share.
  const TWebRoot& Root() const { return *root_; }
  THostNameCache& HostNames() { return hostNames_; }
  const std::optional<TCgiIdentity>& CgiUser() const { return cgiUser_; }
  bool CgiUserKnown() const { return cgiUserError_.empty(); }
  const std::string& CgiUserError() const { return cgiUserError_; }

 private:
  bool LoadWebSettings();
  bool StartThread();
  void ConnectionThread();
  std::shared_ptr<TSocket> AcceptConnection(int& error);
  bool Admit(const std::shared_ptr<TSocket>& socket);
  void Refuse(const std::string& address);
  void Serve(const std::shared_ptr<TSocket>& socket);
  void Unregister(const std::shared_ptr<TSocket>& socket);
  void JoinFinished();
  void WatchdogLoop();

  TWebServerSettings settings_;
  TMimeTypes mimeTypes_;
  std::unique_ptr<TWebRoot> root_;
  THostNameCache hostNames_;
  std::optional<TCgiIdentity> cgiUser_;
  std::string cgiUserError_;
  TTcpSocket listening_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread watchdog_;

  mutable std::mutex portalLock_;
  std::shared_ptr<TPortalPages> portal_;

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
  bool stopping_ = false;
  bool refusing_ = false;  // within a burst of refused connections
  std::atomic<uint64_t> refused_{0};
};

// The program's web server; exists while the engines run and the web server is on.
extern ProgramInstance<TWebServer> WebServer;

}  // namespace qw
