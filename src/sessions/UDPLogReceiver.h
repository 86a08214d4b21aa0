#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/EventLoop.h"
#include "platform/UdpSocket.h"
#include "sessions/ConnectionManager.h"

namespace qw {

// Receives the web-proxy and firewall log lines that the routers of remote locations send
// by UDP (port 9392) and adds each visited page to the navigation log of the session it
// names: the kind-3 session with the line's client address whose NAS identifier is the
// line's router name.
//
// A line counts only when its datagram comes from that location's router: the location's
// current address, or the address the session's Access-Request came from. Other lines are
// dropped and counted, one log line per sender and burst. Lines without "[MIKROTIK]",
// lines the router-log parser refuses, and visits of private hosts or of this site's
// public address are ignored.
//
// Threads: the socket is read on the loop it is given (the main thread's); the datagrams
// of one wake-up are handed on to that loop as one item, which takes ServerLock for the
// look-ups and the appends. SetActive and the destructor from any thread; the destructor
// takes ServerLock, so no batch runs against a receiver that is gone.
class TUDPLogReceiver : public TSwitchableServer {
 public:
  static constexpr uint16_t kDefaultPort = 9392;

  struct TSources {
    // The sessions; defaults to the program's ConnectionManager (none: lines are dropped).
    std::function<TConnectionManager*()> manager;
    // The current address of the location with that NAS identifier; empty when none.
    std::function<std::string(std::string_view nasIdentifier)> locationAddress;
    // This site's public address (GetPublicIPAddress).
    std::function<std::string()> publicAddress;
  };

  // port: the port to open (callers pass it through ListeningPort; 0: any free port).
  TUDPLogReceiver(EventLoop& loop, uint16_t port, TSources sources = {},
                  std::string bindAddress = "0.0.0.0");
  ~TUDPLogReceiver() override;
  TUDPLogReceiver(const TUDPLogReceiver&) = delete;
  TUDPLogReceiver& operator=(const TUDPLogReceiver&) = delete;

  // Opens or closes the port. A port that cannot be opened is logged ("Error opening 9392
  // UDP port !") and the receiver stays closed; nothing is raised.
  void SetActive(bool active) override;
  bool Active() const;
  uint16_t Port() const override { return port_; }
  // The bound port (differs from Port() when it was 0); 0 while closed.
  uint16_t LocalPort() const;

  struct TCounters {
    uint64_t Lines = 0;    // lines read
    uint64_t Logged = 0;   // appended to a session's log
    uint64_t Ignored = 0;  // no tag, not parsed, a private or own host, no session
    uint64_t Foreign = 0;  // from an address that is not the location's router
  };
  // Takes ServerLock.
  TCounters Counters() const;

  // One datagram as received from sender (address text), for the batch handler and tests.
  // Caller holds ServerLock.
  void HandleDatagram(std::string_view bytes, const std::string& sender);

 private:
  struct TCore;
  void OnReadable();

  EventLoop& loop_;
  uint16_t port_;
  std::string bindAddress_;
  std::shared_ptr<TCore> core_;
  std::unique_ptr<TUdpSocket> socket_;
  std::unique_ptr<EventLoop::FdWatch> watch_;
};

}  // namespace qw
