#include "aaa/RadiusDisconnect.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "aaa/RadiusPacket.h"
#include "platform/Random.h"
#include "sessions/LocationsManager.h"

namespace qw {

using namespace radius;

namespace {

constexpr int32_t kDeviceNeedsFramedAddress = 2;

}  // namespace

bool SendRadiusDisconnect(const TDisconnectRequest& request, const TLocationsManager& locations,
                          const std::string& secret, uint16_t port) {
  int index = locations.IndexOfNAS(request.NASIdentifier);
  if (index < 0) return false;
  const TLocation& location = locations.Location(index);
  const std::string& address = request.Address.empty() ? location.CurrentAddress : request.Address;
  if (address.empty()) {
    throw std::runtime_error("no known address for the location " + location.NASIdentifier);
  }
  TRadiusSecret key(secret);
  TRadiusPacket packet(kDisconnectRequest, &key);
  packet.SetIdentifier(static_cast<uint8_t>(RandomBelow(255)));
  TRadiusAttribute a;
  if (packet.AddAttribute(kUserName, a) != 0 || a.SetString(request.UserName) != 0) {
    throw std::runtime_error("user name not valid for a Disconnect-Request");
  }
  in_addr ip{};
  if (location.DeviceType == kDeviceNeedsFramedAddress &&
      ::inet_pton(AF_INET, request.IP.c_str(), &ip) == 1) {
    packet.AddAttribute(kFramedIpAddress, a);
    a.SetAddress(ip.s_addr);
  }
  // RFC 5176 §3: with Acct-Session-Id the access server ends that session only.
  if (!request.AcctSessionId.empty() &&
      (packet.AddAttribute(kAcctSessionId, a) != 0 || a.SetString(request.AcctSessionId) != 0)) {
    throw std::runtime_error("session id not valid for a Disconnect-Request");
  }
  packet.AddMessageAuthenticator();
  packet.SignRequest();
  packet.SendTo(address, port);
  return true;
}

}  // namespace qw
