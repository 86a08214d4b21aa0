#include "CommonQuaywise/NetworkMachines.h"

#include <arpa/inet.h>
#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"
#include "platform/AsciiText.h"
#include "platform/FileRead.h"

namespace qw {

namespace {

bool IsDottedIPv4(std::string_view text) {
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// "0x2" and the like; -1 for anything else.
long HexFlags(std::string_view text) {
  if (!text.starts_with("0x") || text.size() < 3) return -1;
  long value = 0;
  for (char c : text.substr(2)) {
    const int digit = ascii::HexDigitValue(c);
    if (digit < 0 || value > 0xFFFFFF) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Six colon-separated hexadecimal pairs, not all zero.
bool IsResolvedMac(std::string_view mac) {
  if (mac.size() != 17) return false;
  bool zero = true;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      if (mac[i] != ':') return false;
    } else {
      if (ascii::HexDigitValue(mac[i]) < 0) return false;
      if (mac[i] != '0') zero = false;
    }
  }
  return !zero;
}

}  // namespace

std::vector<std::string> ParseNeighbourAddresses(std::string_view arpTable) {
  std::vector<std::string> addresses;
  for (std::string_view line : ascii::SplitLines(arpTable)) {
    // IP address, HW type, Flags, HW address, Mask, Device
    const auto f = ascii::SplitBlankFields(line);
    if (f.size() < 4 || !IsDottedIPv4(f[0])) continue;
    const long flags = HexFlags(f[2]);
    if (flags < 0 || (flags & 0x2) == 0 || !IsResolvedMac(f[3])) continue;
    std::string address(f[0]);
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) continue;
    addresses.push_back(std::move(address));
    if (addresses.size() == kMaxNetworkMachines) break;
  }
  return addresses;
}

std::vector<std::string> ListNetworkMachines(
    const std::string& arpTable,
    const std::function<std::string(const std::string&)>& reverseLookup) {
  std::vector<std::string> machines;
  for (const std::string& address :
       ParseNeighbourAddresses(TryReadWholeFile(arpTable).value_or(std::string()))) {
    std::string name = reverseLookup ? reverseLookup(address) : ResolveIPHostName(address);
    name = ascii::WithoutLineBreaks(ascii::Trim(name));
    machines.push_back(name.empty() ? address : name);
  }
  return machines;
}

}  // namespace qw
