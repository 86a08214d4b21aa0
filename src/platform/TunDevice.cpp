#include "platform/TunDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/SystemError.h"

namespace qw {

namespace {

ifreq Request(const std::string& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return ifr;
}

void SetInetAddress(sockaddr& target, uint32_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  std::memcpy(&target, &in, sizeof in);
}

}  // namespace

TTunDevice::TTunDevice(const std::string& name, uint32_t address, int prefixLength) : name_(name) {
  if (name.empty() || name.size() >= IFNAMSIZ || prefixLength < 1 || prefixLength > 32)
    throw std::invalid_argument("TUN device " + name + ": bad name or prefix length");
  fd_.Reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd_.Valid()) ThrowSystemError("open(/dev/net/tun)");
  ifreq ifr = Request(name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd_.Get(), TUNSETIFF, &ifr) < 0) ThrowSystemError("ioctl(TUNSETIFF, " + name + ")");

  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control.Valid()) ThrowSystemError("socket(AF_INET)");
  ifr = Request(name);
  SetInetAddress(ifr.ifr_addr, address);
  if (::ioctl(control.Get(), SIOCSIFADDR, &ifr) < 0)
    ThrowSystemError("ioctl(SIOCSIFADDR, " + name + ")");
  ifr = Request(name);
  const uint32_t mask = prefixLength == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
  SetInetAddress(ifr.ifr_netmask, mask);
  if (::ioctl(control.Get(), SIOCSIFNETMASK, &ifr) < 0)
    ThrowSystemError("ioctl(SIOCSIFNETMASK, " + name + ")");
  ifr = Request(name);
  if (::ioctl(control.Get(), SIOCGIFFLAGS, &ifr) < 0)
    ThrowSystemError("ioctl(SIOCGIFFLAGS, " + name + ")");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(control.Get(), SIOCSIFFLAGS, &ifr) < 0)
    ThrowSystemError("ioctl(SIOCSIFFLAGS, " + name + ")");
}

std::string TTunDevice::Write(const uint8_t* packet, size_t length) {
  for (;;) {
    ssize_t n = ::write(fd_.Get(), packet, length);
    if (n == static_cast<ssize_t>(length)) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "write(" + name_ + "): " + std::strerror(errno);
    return "write(" + name_ + "): short write";
  }
}

size_t TTunDevice::Read(uint8_t* buffer, size_t size, int timeoutMs) {
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) ThrowSystemError("read(" + name_ + ")");
    if (timeoutMs <= 0) return 0;
    pollfd p{fd_.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) ThrowSystemError("poll(" + name_ + ")");
    if (ready == 0) return 0;
    timeoutMs = 0;  // one more read, no second wait
  }
}

}  // namespace qw
