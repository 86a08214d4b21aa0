#include "CommonQuaywise/NetworkMachines.h"

#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"
#include "platform/AsciiText.h"
#include "platform/FileRead.h"

namespace qw {

std::vector<std::string> ParseNeighbourAddresses(std::string_view arpTable) {
  std::vector<std::string> addresses;
  for (TNeighbour& n : ParseResolvedNeighbours(arpTable)) {
    if (std::find(addresses.begin(), addresses.end(), n.address) != addresses.end()) continue;
    addresses.push_back(std::move(n.address));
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
