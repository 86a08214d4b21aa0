#pragma once

#include <chrono>
#include <string>

#include "portal/PortalNetwork.h"

namespace qw {

// The customers' LAN as the settings describe it, for the portal while no gateway engine
// installs its own view. Access-point mode: the address of the adapter whose MAC is the
// Misc setting Nic2; router mode: the router's address on the customers' network
// (IPRouterLANStr). The network is that address's /24, as the gateway routes it. It counts
// as running while the hotspot is on and the address is known. A host's MAC comes from
// the kernel's neighbour table. Main thread, caller holds ServerLock.
class TPortalLanSettings : public TPortalNetwork {
 public:
  bool Running() override;
  std::string LanAddress() override;
  int32_t LanPrefixLength() override { return 24; }
  std::string HostMac(int32_t hostOctet) override;
  // Tells the consoles to reload their balances, workstations and clients (message 200).
  void NetworkInfoChanged() override;

 private:
  // The adapter's address is read again after this long (an adapter may get its address
  // after the start).
  static constexpr std::chrono::seconds kAdapterRefresh{10};

  std::string AdapterAddress();

  std::string adapterMac_;
  std::string adapterAddress_;
  std::chrono::steady_clock::time_point adapterRead_{};
};

}  // namespace qw
