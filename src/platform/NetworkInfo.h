#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qw {

// Facts about this machine's network, read from the system without changing anything.

inline constexpr const char* kResolvConf = "/etc/resolv.conf";
// Where systemd-resolved keeps the servers it forwards to when resolv.conf names its stub.
inline constexpr const char* kResolvedUpstreamConf = "/run/systemd/resolve/resolv.conf";

// The IPv4 "nameserver" addresses of a resolv.conf text, in file order, loopback ones
// included. Comments, other options and IPv6 servers are left out.
std::vector<std::string> ParseResolvConfServers(std::string_view text);

// True for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackIPv4(std::string_view address);

// The system's DNS servers (IPv4, in the system's order), without local resolver stubs:
// when the main file names a loopback server (systemd-resolved's 127.0.0.53, a local
// dnsmasq), the upstream file's servers are used, else the main file's other servers.
// Empty when nothing usable is found; never raises.
std::vector<std::string> GetDnsServers(const std::string& resolvConf = kResolvConf,
                                       const std::string& upstreamConf = kResolvedUpstreamConf);

// The IPv4 address of the first adapter that is up and not loopback, dotted; empty when
// there is none.
std::string FirstAdapterIPv4();

// The kernel's neighbour (ARP) table of IPv4.
inline constexpr const char* kArpTable = "/proc/net/arp";
// The hardware address of ipv4 in a table in the form of /proc/net/arp, as
// "aa:bb:cc:dd:ee:ff"; empty when the address has no complete entry (flag 0x2).
std::string FindNeighbourMac(std::string_view arpTable, std::string_view ipv4);
// The same in the system's table; empty when it cannot be read.
std::string NeighbourMacAddress(std::string_view ipv4, const std::string& arpTable = kArpTable);

}  // namespace qw
