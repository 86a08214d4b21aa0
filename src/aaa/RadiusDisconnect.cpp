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
  if (location.CurrentAddress.empty()) {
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
  packet.AddMessageAuthenticator();
  packet.SignRequest();
  packet.SendTo(location.CurrentAddress, port);
  return true;
}

}  // namespace qw
