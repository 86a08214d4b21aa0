#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qw {

// The Wake-on-LAN packet, 102 bytes: six bytes 0xFF, then the six bytes of the MAC address
// sixteen times.
using WakeOnLanPacket = std::array<uint8_t, 102>;

// The packet for a MAC text. The trimmed text must be 17 characters long; the bytes are
// read as hexadecimal pairs at characters 1-2, 4-5, ... 16-17 whatever the separators
// ("00-11-22-33-44-55" and "00:11:22:33:44:55" alike). A pair that is not hexadecimal
// gives 0; a text of another length gives the all-zero address.
WakeOnLanPacket BuildWakeOnLanPacket(std::string_view macText);

// Where the packet goes. The defaults are those of the network; tests send to loopback.
struct WakeOnLanTarget {
  std::string address = "255.255.255.255";  // dotted IPv4
  uint16_t port = 32767;
  std::string device;  // adapter to send through (SO_BINDTODEVICE); empty: the routing's
};

// Sends the packet once over UDP, broadcasting allowed on the socket for this send only.
// Nothing is received and nothing retried. A failure raises std::system_error (an
// address that is not dotted IPv4 raises std::invalid_argument).
void SendWakeOnLan(std::string_view macText, const WakeOnLanTarget& target = {});

}  // namespace qw
