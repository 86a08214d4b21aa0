#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NetworkInfo.h"

namespace qw {

// The machines of the local network, as the consoles' ping lists them: the computers the
// kernel knows as neighbours (the resolved entries of the IPv4 neighbour table), each by
// the name the reverse look-up of its address gives, or by its address when it has none.

// At most this many machines are listed (the configuration keeps them one key each).
inline constexpr size_t kMaxNetworkMachines = 1024;

// The dotted addresses of the resolved entries (flag 0x2, a MAC other than all zeros) of a
// text in the form of /proc/net/arp, in the table's order, each once.
std::vector<std::string> ParseNeighbourAddresses(std::string_view arpTable);

// The machine names of the neighbour table at arpTable; reverseLookup gives the name of a
// dotted address (empty when it has none). Blocks for as long as the look-ups take: call
// it off the engine thread and without ServerLock.
std::vector<std::string> ListNetworkMachines(
    const std::string& arpTable = kArpTable,
    const std::function<std::string(const std::string&)>& reverseLookup = {});

}  // namespace qw
