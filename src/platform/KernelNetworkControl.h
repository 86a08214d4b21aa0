#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qw {

// The few kernel settings a user-space gateway needs, each a small step that raises
// std::system_error (or std::runtime_error with the tool's words) naming what failed.

inline constexpr const char* kIpForwardPath = "/proc/sys/net/ipv4/ip_forward";
// IPv6 forwards by this switch of every adapter; absent when the kernel runs without IPv6.
inline constexpr const char* kIp6ForwardPath = "/proc/sys/net/ipv6/conf/all/forwarding";

// A forwarding switch of this network namespace (net.ipv4.ip_forward by default); empty
// when it cannot be read.
std::optional<bool> ReadIpForwarding(const std::string& path = kIpForwardPath);

// Whether the text is a usable adapter name (1 to 15 of A-Z a-z 0-9 . _ - @ :), so that it
// can stand in a rule set or an ioctl request as it is.
bool IsValidAdapterName(const std::string& name);

// Switches generic receive offload and large receive offload off on the adapter (ethtool
// ioctl), so that captured frames are never larger than the wire's. An offload that is
// already off is left alone (no privilege needed then).
void DisableReceiveOffload(const std::string& adapterName);
// Whether generic receive offload is on; raises when it cannot be read.
bool ReceiveOffloadOn(const std::string& adapterName);

// Ports as an nftables anonymous set: "{ 22, 9393 }" (nft refuses an empty one).
std::string NftPortSet(const std::vector<uint16_t>& ports);

// An nftables table of our own (family inet: IPv4 and IPv6), created from a rule-set text
// and deleted when the object ends. Creating replaces a table of the same name left by an
// earlier run (of family inet, or ip as earlier versions made), in one transaction; the
// rest of the machine's rule set is never touched. Runs the nft program without a shell;
// raises std::runtime_error with nft's own words on failure.
class TNftTable {
 public:
  // body: the chains, as they stand between the table's braces.
  TNftTable(std::string name, const std::string& body);
  ~TNftTable();
  TNftTable(const TNftTable&) = delete;
  TNftTable& operator=(const TNftTable&) = delete;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace qw
