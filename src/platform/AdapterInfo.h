#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qw {

// Facts about one network adapter, read from the kernel (getifaddrs for the addresses and
// the hardware address, the IPv4 route table for the gateway). Addresses are IPv4 in host
// order (10.0.0.1 is 0x0A000001); 0 when unknown.
struct TAdapterFacts {
  uint32_t Address = 0;  // the adapter's first IPv4 address
  uint32_t Netmask = 0;
  uint32_t Gateway = 0;  // the default route's gateway through this adapter
  std::array<uint8_t, 6> Mac{};
  bool Found = false;  // the adapter exists
};

inline constexpr const char* kRouteTablePath = "/proc/net/route";
inline constexpr const char* kNeighbourTablePath = "/proc/net/arp";

// Never raises; an adapter that does not exist gives Found false and zeros.
TAdapterFacts ReadAdapterFacts(const std::string& adapterName,
                               const std::string& routeTablePath = kRouteTablePath);

// The gateway of the default route (destination 0, mask 0, flag RTF_GATEWAY) through the
// adapter, from a text in the form of /proc/net/route; 0 when none.
uint32_t ParseDefaultGateway(std::string_view routeTable, std::string_view adapterName);

// The hardware address of a complete entry for the address in a text in the form of
// /proc/net/arp; empty when absent or incomplete.
std::optional<std::array<uint8_t, 6>> ParseNeighbourMac(std::string_view neighbourTable,
                                                        uint32_t address);

// Looks the address up in the kernel's neighbour table; when it is not there, sends one
// empty UDP datagram to its discard port (9) so that the kernel resolves it, and looks
// again until waitMs have passed. Blocks the calling thread.
std::optional<std::array<uint8_t, 6>> ResolveNeighbourMac(
    uint32_t address, int waitMs, const std::string& neighbourTablePath = kNeighbourTablePath);

}  // namespace qw
