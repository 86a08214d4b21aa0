#include "CommonQuaywise/WakeOnLan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "CommonQuaywise/CommonUtils.h"
#include "platform/AsciiText.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace qw {

WakeOnLanPacket BuildWakeOnLanPacket(std::string_view macText) {
  std::array<uint8_t, 6> mac{};
  const std::string text = Trim(macText);
  if (text.size() == 17) {
    for (size_t i = 0; i < 6; ++i) {
      int hi = ascii::HexDigitValue(text[i * 3]), lo = ascii::HexDigitValue(text[i * 3 + 1]);
      mac[i] = hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi * 16 + lo);
    }
  }
  WakeOnLanPacket packet;
  for (size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
  for (size_t rep = 0; rep < 16; ++rep)
    for (size_t i = 0; i < 6; ++i) packet[6 + rep * 6 + i] = mac[i];
  return packet;
}

void SendWakeOnLan(std::string_view macText, const WakeOnLanTarget& target) {
  const WakeOnLanPacket packet = BuildWakeOnLanPacket(macText);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  if (::inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1)
    throw std::invalid_argument("Wake-on-LAN: not an IPv4 address: " + target.address);
  const std::string where = target.address + ":" + std::to_string(target.port);

  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) ThrowSystemError("socket(udp)");
  if (!target.device.empty() &&
      ::setsockopt(sock.Get(), SOL_SOCKET, SO_BINDTODEVICE, target.device.data(),
                   static_cast<socklen_t>(target.device.size())) < 0)
    ThrowSystemError("setsockopt(SO_BINDTODEVICE " + target.device + ")");
  int on = 1, off = 0;
  if (::setsockopt(sock.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
    ThrowSystemError("setsockopt(SO_BROADCAST)");
  ssize_t sent = ::sendto(sock.Get(), packet.data(), packet.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int err = errno;
  ::setsockopt(sock.Get(), SOL_SOCKET, SO_BROADCAST, &off, sizeof off);
  if (sent < 0) ThrowSystemError("sendto(" + where + ")", err);
  if (static_cast<size_t>(sent) != packet.size())
    ThrowSystemError("sendto(" + where + ")", EMSGSIZE);
}

}  // namespace qw
