#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// The four octets of a dotted IPv4 text (trimmed): exactly four decimal parts, each 0..255.
// Empty otherwise. Never throws.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);

// The octets in memory order: the first octet in the lowest byte (as in a sockaddr_in read
// as a little-endian integer). 0 when the text is no address.
uint32_t IPStrToDWord(std::string_view text);

// Resolution through the system resolver (getaddrinfo / getnameinfo), IPv4 only. They
// block the calling thread for as long as the resolver takes; failures give empty results.

// The LAST address of the name, dotted.
std::string ResolveHostAddress(const std::string& hostName);
// Appends every address of the name, dotted, in the resolver's order.
void ResolveHostAddresses(const std::string& hostName, std::vector<std::string>& addresses);
// The FIRST address of the name, dotted.
std::string ResolveHostIP(const std::string& hostName);
// The name that the reverse look-up of a dotted address gives.
std::string ResolveIPHostName(const std::string& dottedAddress);

// A MAC address text in the form of the tables: upper case, every ":" turned into "-"
// (so "00:1a:2b:3c:4d:5e" and "00-1A-2B-3C-4D-5E" compare equal).
std::string NormalizeMacText(std::string_view mac);

// This computer's name as the network knows it: the host name before its first ".",
// upper-cased, at most 15 characters.
std::string GetLocalComputerName();

// A server name that stands for this computer: "localhost", ".", a loopback address or
// this computer's name (without regard to case).
bool IsThisComputer(const std::string& host);

}  // namespace qw
