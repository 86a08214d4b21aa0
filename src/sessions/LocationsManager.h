#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CommonQuaywise/RouterSetup.h"
#include "platform/DateTime.h"
#include "platform/ProgramInstance.h"

namespace qw {

class TdmDBCommon;

// One row of Locations: a remote hotspot site whose router (the NAS) asks this server by
// RADIUS, or the shop's own LAN router.
struct TLocation {
  int32_t IDLocation = 0;
  std::string Description;
  std::string Address;
  std::string City;
  std::string NASIdentifier;
  std::string Hostname;
  // StaticIP: Hostname's address at the last load; the LAN location: the address its
  // requests came from (learned, forgotten at a reload).
  std::string CurrentAddress;
  std::string EthInterface;
  std::string HostsAllowed;
  std::string Username;
  std::string Password;
  std::string IP3 = "50";
  bool Seen = false;
  bool LocalLan = true;
  bool Enabled = false;
  bool StaticIP = false;
  bool SeparateLanWiFi = true;
  bool DefaultHotspotInterface = true;
  int32_t DeviceType = 0;
  TDateTime Created = 0;
};

// The Locations table in memory, found by NAS identifier (letter case ignored) or id.
// Caller holds ServerLock (the engine thread and the handlers that hold it).
class TLocationsManager {
 public:
  using AddressFn = std::function<std::string()>;
  using ResolveFn = std::function<std::string(const std::string& hostName)>;

  // localAddress: this server's main local address. publicAddress and resolve default to
  // the program's public-address lookup and host resolution.
  TLocationsManager(TdmDBCommon* db, std::string localAddress, AddressFn publicAddress = {},
                    ResolveFn resolve = {});

  // Re-reads Locations: an object keeps its identity across reloads (found by id), rows
  // gone from the table are dropped, and the last LocalLan location without StaticIP (in
  // table order) becomes the LAN location.
  void Reload();

  int IndexOfNAS(std::string_view nasIdentifier) const;
  int IndexOfID(int32_t idLocation) const;
  // -1 when no location has that identifier.
  int32_t GetDeviceType(std::string_view nasIdentifier) const;
  // The address a NAS should use to reach this server: the public address for a remote
  // location, the main local address otherwise (or for an unknown identifier).
  std::string GetServerAddressFor(std::string_view nasIdentifier) const;
  // A LocalLan location without StaticIP remembers where its requests came from.
  void SetLearnedAddress(std::string_view nasIdentifier, const std::string& address);
  // The router set-up text of a location (the portal's router set-up page): built from
  // the location, the main local address as the server's LAN address and the settings
  // PublicServerAddress, RadiusSharedSecret, LogURL and RouterScriptURL. No text, with the
  // reason, when it cannot be made safely. Under ServerLock.
  TRouterSetupScript PushRouterConfig(const TLocation& location) const;

  int Count() const { return static_cast<int>(locations_.size()); }
  const TLocation& Location(int index) const { return *locations_.at(index); }
  int LanIndex() const { return lanIndex_; }
  const std::string& LocalAddress() const { return localAddress_; }

 private:
  void Index();

  TdmDBCommon* db_;
  std::string localAddress_;
  AddressFn publicAddress_;
  ResolveFn resolve_;
  std::vector<std::unique_ptr<TLocation>> locations_;
  std::unordered_map<std::string, int> byNas_;  // lower-cased identifier -> first index
  int lanIndex_ = -1;
};

extern ProgramInstance<TLocationsManager> LocationsManager;

}  // namespace qw
