#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// Facts about this machine's network, read from the system without changing anything
// (ResolveNeighbourMac aside, which sends one probe).

inline constexpr const char* kResolvConf = "/etc/resolv.conf";
// Where systemd-resolved keeps the servers it forwards to when resolv.conf names its stub.
inline constexpr const char* kResolvedUpstreamConf = "/run/systemd/resolve/resolv.conf";

// The IPv4 "nameserver" addresses of a resolv.conf text, in file order, loopback ones
// included. Comments, other options and IPv6 servers are left out.
std::vector<std::string> ParseResolvConfServers(std::string_view text);

// True for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackIPv4(std::string_view address);

// One IPv4 network of this machine: an interface's address and mask (host order).
struct TLocalNetwork {
  std::string adapter;
  uint32_t address = 0;
  uint32_t mask = 0;
  bool Contains(uint32_t other) const { return (other & mask) == (address & mask); }
};
// Every IPv4 address of this machine's interfaces with its mask, loopback included (in
// the calling thread's network namespace). Empty when the system cannot be asked.
std::vector<TLocalNetwork> LocalNetworks();
// A dotted IPv4 address in host order; nothing when it is none.
std::optional<uint32_t> ParseDottedIPv4(std::string_view address);
// True when a dotted IPv4 address lies in one of this machine's networks (loopback is
// this machine's own).
bool IsOnLocalNetwork(std::string_view address);

// The system's DNS servers (IPv4, in the system's order), without local resolver stubs:
// when the main file names a loopback server (systemd-resolved's 127.0.0.53, a local
// dnsmasq), the upstream file's servers are used, else the main file's other servers.
// Empty when nothing usable is found; never raises.
std::vector<std::string> GetDnsServers(const std::string& resolvConf = kResolvConf,
                                       const std::string& upstreamConf = kResolvedUpstreamConf);

// The IPv4 address of the first adapter that is up and not loopback, dotted; empty when
// there is none.
std::string FirstAdapterIPv4();

// A MAC address as sessions, settings and tables write it: each byte as two upper-case
// hexadecimal digits, joined by "-" ("00-1A-2B-3C-4D-5E", 17 characters).
std::string MacToText(std::span<const uint8_t, 6> mac);

// The calling thread's IPv4 route table (a thread may have a network namespace of its own).
inline constexpr const char* kRouteTablePath = "/proc/thread-self/net/route";

// One row of an IPv4 route table. Addresses are in host order (10.0.0.1 is 0x0A000001).
struct TRoute {
  std::string adapter;
  uint32_t destination = 0;
  uint32_t gateway = 0;
  uint32_t flags = 0;  // RTF_UP, RTF_GATEWAY ...
  int64_t metric = 0;
  uint32_t mask = 0;
};

// The rows of a text in the form of /proc/net/route (whose addresses are the hexadecimal
// of the in-memory word); the heading and rows that do not read are left out.
std::vector<TRoute> ParseRouteTable(std::string_view routeTable);

// The default gateway of each interface in a route table text, dotted: the gateway of the
// route to 0.0.0.0/0 that is up and goes through a gateway, with the lowest metric.
std::map<std::string, std::string> ParseDefaultGateways(std::string_view routeTable);

// The kernel's neighbour (ARP) table of IPv4.
inline constexpr const char* kArpTable = "/proc/net/arp";
// A complete entry (flag 0x2) of the neighbour table, with a hardware address other than
// all zeros.
struct TNeighbour {
  std::string address;  // dotted, as the table writes it
  std::array<uint8_t, 6> mac{};
};
// The complete entries of a text in the form of /proc/net/arp, in the table's order; the
// heading and rows that do not read are left out.
std::vector<TNeighbour> ParseResolvedNeighbours(std::string_view arpTable);
// The hardware address of a complete entry (flag 0x2) for the address (host order) in a
// text in the form of /proc/net/arp; empty when absent, incomplete or all zeros.
std::optional<std::array<uint8_t, 6>> ParseNeighbourMac(std::string_view arpTable,
                                                        uint32_t address);
// The same for a dotted address in the system's table, in MacToText form; empty when the
// address has no complete entry or the table cannot be read.
std::string NeighbourMacAddress(std::string_view ipv4, const std::string& arpTable = kArpTable);
// Looks the address up in the neighbour table; when it is not there, sends one empty UDP
// datagram to its discard port (9) so that the kernel resolves it, and looks again until
// waitMs have passed. Blocks the calling thread.
std::optional<std::array<uint8_t, 6>> ResolveNeighbourMac(uint32_t address, int waitMs,
                                                          const std::string& arpTable = kArpTable);

// One adapter by name, in numbers: addresses IPv4 in host order, 0 when unknown.
struct TAdapterAddresses {
  uint32_t Address = 0;  // the adapter's first IPv4 address
  uint32_t Netmask = 0;
  uint32_t Gateway = 0;  // the default route's gateway through this adapter
  std::array<uint8_t, 6> Mac{};
  bool Found = false;  // the adapter exists
};
// Never raises; an adapter that does not exist gives Found false and zeros.
TAdapterAddresses ReadAdapterAddresses(const std::string& adapterName,
                                       const std::string& routeTablePath = kRouteTablePath);

// What the adapter look-ups need to know of one network adapter, as text.
struct TAdapterFacts {
  std::string name;                       // the interface name ("eth0")
  std::string description;                // Linux keeps none: the name again
  std::string mac = "00-00-00-00-00-00";  // MacToText form
  std::string ip = "0.0.0.0";             // its first IPv4 address, dotted
  std::string gateway = "0.0.0.0";        // the default gateway through it, dotted
  std::string mask = "0.0.0.0";           // the address's mask, dotted
};

// This machine's adapters that have a hardware address, loopback left out, in the
// kernel's interface order. Empty when the system cannot be asked; never raises.
std::vector<TAdapterFacts> ListAdapters();

// The look-ups over an adapter list in its own order (the gateway passes the list of its
// capture adapters, whose positions are its adapter indexes). FirstAdapterIP and
// FirstAdapterGateway: of the first adapter whose address and gateway are both set
// (neither "0.0.0.0"); empty when none is.
std::string FirstAdapterIP(const std::vector<TAdapterFacts>& adapters);
std::string FirstAdapterGateway(const std::vector<TAdapterFacts>& adapters);
// The position of the first adapter whose MAC text equals mac, both upper-cased and
// without blanks, leaving out the virtual adapters whose description (any case) holds
// "MS TUNNEL INTERFACE" or "ADAPTER FOR GENERIC"; -1 when none (and for an empty text).
int32_t AdapterIndexByMac(const std::vector<TAdapterFacts>& adapters, std::string_view mac);

}  // namespace qw
