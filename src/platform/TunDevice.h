#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

namespace qw {

// A TUN device of our own (layer 3, no packet-information header): IPv4 packets written
// to it arrive in the local network stack as if received on the device, and packets the
// stack routes to the device's network are read from it. It is the only way on Linux to
// hand a rewritten packet to a local server as if it came from elsewhere.
//
// The device lives as long as the object: created up with its address (the kernel adds
// the route of its network), removed when the descriptor closes. Creating it needs
// CAP_NET_ADMIN; failures raise std::system_error naming the call and the device.
// Write and Read may be called from different threads.
class TTunDevice {
 public:
  // name: 1 to 15 characters; address in host order; prefixLength 1..32.
  TTunDevice(const std::string& name, uint32_t address, int prefixLength);
  TTunDevice(const TTunDevice&) = delete;
  TTunDevice& operator=(const TTunDevice&) = delete;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_.Get(); }

  // Writes one IPv4 packet. Empty when written, else the failure's text.
  std::string Write(const uint8_t* packet, size_t length);
  // Reads one packet into buffer, waiting up to timeoutMs (0: no wait). The packet's
  // length, or 0 when none came in time. Raises std::system_error when the device fails.
  size_t Read(uint8_t* buffer, size_t size, int timeoutMs);

 private:
  std::string name_;
  UniqueFd fd_;
};

}  // namespace qw
