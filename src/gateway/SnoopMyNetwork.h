#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/PacketHelpers.h"
#include "gateway/Snoop.h"
#include "platform/NetworkInfo.h"
#include "platform/ProgramInstance.h"

namespace qw {

// The IPv4 address, MAC, default gateway and subnet mask of one capture adapter, read from
// the kernel whenever the adapter is chosen. Addresses are in host order. Used by one
// thread at a time (the engine thread at gateway start, or a caller that holds ServerLock).
class TSnoopMyNetwork {
 public:
  // routeTablePath: where the IPv4 route table is read (tests give their own).
  explicit TSnoopMyNetwork(std::string routeTablePath = kRouteTablePath);

  int32_t AdapterIndex() const { return snoop_ ? snoop_->AdapterIndex() : -1; }
  std::string AdapterName() const { return snoop_ ? snoop_->AdapterName() : std::string(); }
  std::string AdapterDescription() const {
    return snoop_ ? snoop_->AdapterDescription() : std::string();
  }
  // Each choice reads the adapter data again (the index only when it changed).
  void SetAdapterIndex(int32_t index);
  void SetAdapterName(const std::string& name);
  void SetAdapterDescription(const std::string& description);

  const std::vector<std::string>& GetAdapterNames() const { return snoop_->AdapterNames(); }
  const std::vector<std::string>& GetAdapterDescriptions() const {
    return snoop_->AdapterDescriptions();
  }

  uint32_t IP() const { return ip_; }
  const TMacAddress& Mac() const { return mac_; }
  uint32_t Gateway() const { return gateway_; }
  uint32_t SubnetMask() const { return mask_; }

  std::string StrIP() const { return IPToStr(ip_); }
  std::string StrMac() const { return MacToStr(mac_); }
  std::string StrGateway() const { return IPToStr(gateway_); }
  std::string StrSubnetMask() const { return IPToStr(mask_); }

 private:
  void ReadAdapterInfo();

  std::string routeTablePath_;
  std::unique_ptr<TSnoop> snoop_;  // only for its adapter list and choice
  uint32_t ip_ = 0;
  TMacAddress mac_{};
  uint32_t mask_ = 0;
  uint32_t gateway_ = 0;
};

// The program-wide instance: the gateway's engine start makes it, before the engine, and
// the gateway's adapters are read through it (TSystemGatewayMachine); released with the
// process.
extern ProgramInstance<TSnoopMyNetwork> MyNetwork;

}  // namespace qw
