#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qw::test {

// A device's DHCP client as a hostile one writes it: DHCPREQUESTs for an address of its
// choice under any hardware address, broadcast on one adapter from 0.0.0.0:68. Created in
// the namespace the calling thread is in; Valid() is false when the socket could not be
// opened there.
class DhcpRawClient {
 public:
  explicit DhcpRawClient(const std::string& adapter) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool ok = ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, adapter.c_str(),
                           static_cast<socklen_t>(adapter.size())) == 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(68);
    ok = ok && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (!ok) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DhcpRawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  DhcpRawClient(const DhcpRawClient&) = delete;
  DhcpRawClient& operator=(const DhcpRawClient&) = delete;

  bool Valid() const { return fd_ >= 0; }

  // A DHCPREQUEST as in the selecting state: the server chosen and the address asked for,
  // from a made-up hardware address. True when it was sent.
  bool Request(const std::array<uint8_t, 6>& mac, const std::string& wanted,
               const std::string& server, uint32_t xid) {
    std::vector<uint8_t> m(240, 0);
    m[0] = 1;  // BOOTREQUEST
    m[1] = 1;  // Ethernet
    m[2] = 6;
    Put32(m, 4, xid);
    m[10] = 0x80;  // answer by broadcast: the device has no address yet
    std::memcpy(&m[28], mac.data(), mac.size());
    const uint8_t cookie[] = {99, 130, 83, 99};
    std::memcpy(&m[236], cookie, 4);
    m.insert(m.end(), {53, 1, 3});  // DHCPREQUEST
    AddAddress(m, 50, wanted);
    AddAddress(m, 54, server);
    m.insert(m.end(), {61, 7, 1});  // the client identifier: the made-up address
    m.insert(m.end(), mac.begin(), mac.end());
    m.push_back(255);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(67);
    to.sin_addr.s_addr = INADDR_BROADCAST;
    return ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  }

 private:
  static void Put32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  static void AddAddress(std::vector<uint8_t>& m, uint8_t code, const std::string& text) {
    in_addr a{};
    ::inet_pton(AF_INET, text.c_str(), &a);
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    m.insert(m.end(), {code, 4, b[0], b[1], b[2], b[3]});
  }

  int fd_ = -1;
};

}  // namespace qw::test
