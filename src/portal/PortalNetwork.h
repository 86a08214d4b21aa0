#pragma once

#include <cstdint>
#include <string>

namespace qw {

// The gateway side of the portal: the LAN adapter and its hosts. Installed at start by the
// gateway; called in the main thread, caller holds ServerLock.
class TPortalNetwork {
 public:
  virtual ~TPortalNetwork() = default;
  virtual bool Running() = 0;
  // The LAN adapter's IPv4 address and prefix length (the customers' network).
  virtual std::string LanAddress() = 0;
  virtual int32_t LanPrefixLength() = 0;
  // The MAC of a LAN host as "AA-BB-CC-DD-EE-FF"; empty when unknown.
  virtual std::string HostMac(int32_t hostOctet) = 0;
  // Tells the consoles to reload after a page that changed sessions.
  virtual void NetworkInfoChanged() = 0;
};

}  // namespace qw
