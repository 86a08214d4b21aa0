#pragma once

#include <string>
#include <vector>

namespace qw {

// A list of host names as operators type it (HostsAllowed, the router set-up text):
// lower-cased, "http://" and "https://" removed, blanks and commas both separating. The
// hosts in order; empty pieces are dropped, so that no empty name can match every host.
std::vector<std::string> ParseHostList(const std::string& text);

}  // namespace qw
