#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "portal/PortalNetwork.h"
#include "portal/PortalSessions.h"

namespace qw {

// True when the lower-cased parameters ask for the portal designer's preview.
bool IsPreviewRequest(std::string_view parameters);
// A parameter of a portal request (GetUrlParam); one with a bad "%" escape counts as absent.
std::string PortalParam(std::string_view name, std::string_view parameters);
// Whether the parameters carry name (whole, between "&"s, without case), whatever its value.
bool HasPortalParam(std::string_view name, std::string_view parameters);

// Whom a portal page serves.
enum class TPortalClients {
  kAnyone,          // every client, unchecked
  kLanHosts,        // the designer's preview, or a customer of the hotspot's LAN
  kClients,         // the preview, a LAN customer, or a customer of an outside access server
  kSessionHolders,  // as kClients, with the open session the request names
};

// What the admission found out about a request's client.
struct TPortalAcceptance {
  bool Accepted = false;
  bool FromAccessServer = false;
  bool Preview = false;
  int32_t SessionIndex = -1;
  int32_t HostOctet = 0;  // a LAN client's host number
};

// The admission of the portal's clients: whom a request comes from and which session it
// names. A LAN host is one of hosts 3 to 254 of the gateway's LAN, while the hotspot is
// on and the gateway runs; transparent redirection (RedirectMode 0) brings host N's
// requests from 192.168.99.N. With the RADIUS server on, any other address is a customer
// of an outside access server, whose requests name their session by login or user id; the
// session is his only when his address is the one the access server gave for it
// (Framed-IP-Address). The designer's preview is admitted from anywhere and never names a
// session.
//
// Reads the hooks it is given (either may be null, then nothing is a LAN host or a
// session); caller holds ServerLock.
class TPortalAdmission {
 public:
  TPortalAdmission(TPortalSessions* sessions, TPortalNetwork* network)
      : sessions_(sessions), network_(network) {}

  // The substitute sources of transparent redirection: a connection of theirs that stayed
  // open would, once the device logs in, carry its next request to this server in place
  // of the site it asks. A LAN on that network only loses keep-alive. Any thread.
  static bool OneRequestPerConnection(const std::string& clientAddress);

  // The address the pages see a client by: a redirected host's own LAN address, which its
  // session belongs to; any other client's address as it is.
  std::string LanClientAddress(const std::string& client) const;

  // Admits a client for a page that serves `clients`; parameters are the request's
  // (its query, and for a form also the body).
  TPortalAcceptance Admit(const std::string& client, const std::string& parameters,
                          TPortalClients clients) const;

  // A LAN host, or an outside access server's customer (RADIUS on), with the session the
  // request names and the client holds; accepted when a session was found or none is
  // required. A failure is
  // logged and gives what was found so far.
  TPortalAcceptance AcceptWebRequest(const std::string& client, const std::string& parameters,
                                     bool sessionRequired) const;

 private:
  TPortalAcceptance AdmitLanHost(const std::string& client, const std::string& parameters) const;
  bool IsLanHost(const std::array<uint8_t, 4>& octets) const;
  int32_t NamedSession(const std::string& lowerParameters, const std::string& client) const;

  TPortalSessions* sessions_;
  TPortalNetwork* network_;
};

}  // namespace qw
