#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/DHCPServer.h"
#include "gateway/GatewayHostSetup.h"
#include "gateway/HostsAllowedResolver.h"
#include "gateway/PacketHelpers.h"
#include "platform/NetworkInfo.h"

namespace qw {

// What the DHCP control is told at start; a null plan stops the DHCP server.
struct TDhcpPlan {
  int32_t StartOctet = 50;
  std::string ServerAddress;  // the LAN adapter's, dotted
  std::string Dns1;
  std::string Dns2;          // empty: none
  std::string SubnetPrefix;  // first three octets, dotted
};

// Applies a plan to the DHCP server: a plan starts it with the plan's values (each checked
// before it is written; a refused one raises), nullptr stops ours.
void ApplyDhcpPlan(TDHCPServer& dhcp, const TDhcpPlan* plan);

// What the gateway asks of the machine it runs on: the adapters' addresses, the neighbours'
// MACs, the route to the customers' LAN, name lookups, the kernel readied for forwarding in
// user space, and the DHCP server. Tests give a fake of their own; TSystemGatewayMachine is
// the real one. Called by the gateway's start on the thread that starts it, and by its
// band timer (ArpLookup with no wait), which hold ServerLock.
class TGatewayMachine {
 public:
  virtual ~TGatewayMachine() = default;
  // The IPv4 address, MAC, default gateway and mask of a capture adapter; zeros when the
  // adapter is unknown.
  virtual TAdapterAddresses AdapterFacts(const std::string& adapterName) = 0;
  // The neighbour's MAC; false when it does not answer within waitMs.
  virtual bool ArpLookup(uint32_t address, TMacAddress& mac, int waitMs) = 0;
  // An outside program run with an argument vector; false when it failed.
  virtual bool RunCommand(const std::vector<std::string>& argv) = 0;
  // Every IPv4 address of a host name, dotted; empty when it does not resolve.
  virtual std::vector<std::string> ResolveHost(const std::string& host) = 0;
  // The walled garden's lookups, run on a thread that may outlive the machine: the
  // system's resolver unless a machine gives its own.
  virtual std::shared_ptr<THostLookup> HostLookup() { return std::make_shared<TDnsHostLookup>(); }
  // Readies the machine for forwarding in user space (IP forwarding off, the kernel kept
  // off the customers' flows, offloads off); false: the gateway must not run.
  virtual bool PrepareHost(const std::string& internetAdapter, const std::string& lanAdapter,
                           uint32_t lanAddress) = 0;
  // A plan starts the DHCP server, nullptr stops it; a start may raise.
  virtual void ControlDhcp(const TDhcpPlan* plan) = 0;
};

// The machine as the program sees it: the adapters through MyNetwork (the adapter list of
// the engine start; none known without it), the kernel's neighbour table, programs run
// without a shell (a failure logged with its output), the resolver, an nftables table of
// our own kept as long as this object, and dnsmasq.
class TSystemGatewayMachine : public TGatewayMachine {
 public:
  TSystemGatewayMachine() = default;
  // The DHCP server ends with the gateway.
  ~TSystemGatewayMachine() override;
  TSystemGatewayMachine(const TSystemGatewayMachine&) = delete;
  TSystemGatewayMachine& operator=(const TSystemGatewayMachine&) = delete;
  TAdapterAddresses AdapterFacts(const std::string& adapterName) override;
  bool ArpLookup(uint32_t address, TMacAddress& mac, int waitMs) override;
  bool RunCommand(const std::vector<std::string>& argv) override;
  std::vector<std::string> ResolveHost(const std::string& host) override;
  bool PrepareHost(const std::string& internetAdapter, const std::string& lanAdapter,
                   uint32_t lanAddress) override;
  void ControlDhcp(const TDhcpPlan* plan) override { ApplyDhcpPlan(dhcp_, plan); }

 private:
  TGatewayHostSetup host_;
  TDHCPServer dhcp_;
};

}  // namespace qw
