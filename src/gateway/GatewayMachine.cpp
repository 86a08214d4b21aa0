#include "gateway/GatewayMachine.h"

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerPorts.h"
#include "gateway/SnoopMyNetwork.h"
#include "platform/Process.h"

namespace qw {

void ApplyDhcpPlan(TDHCPServer& dhcp, const TDhcpPlan* plan) {
  if (!plan) {
    dhcp.Stop();
    return;
  }
  dhcp.StartOctet = plan->StartOctet;
  dhcp.ServerAddress = plan->ServerAddress;
  dhcp.FirstDNS = plan->Dns1;
  dhcp.SecondDNS = plan->Dns2;
  dhcp.SubnetPrefix = plan->SubnetPrefix;
  dhcp.Start();
}

TSystemGatewayMachine::~TSystemGatewayMachine() {
  try {
    dhcp_.Stop();
  } catch (const std::exception& e) {
    LogQuietly(std::string("DHCP server not stopped: ") + e.what());
  }
}

TAdapterAddresses TSystemGatewayMachine::AdapterFacts(const std::string& adapterName) {
  TAdapterAddresses facts;
  TSnoopMyNetwork* network = MyNetwork.TryGet();
  if (!network) return facts;
  network->SetAdapterName(adapterName);
  facts.Found = !network->AdapterName().empty();
  facts.Address = network->IP();
  facts.Netmask = network->SubnetMask();
  facts.Gateway = network->Gateway();
  facts.Mac = network->Mac();
  return facts;
}

bool TSystemGatewayMachine::ArpLookup(uint32_t address, TMacAddress& mac, int waitMs) {
  return qw::ArpLookup(address, mac, waitMs);
}

bool TSystemGatewayMachine::RunCommand(const std::vector<std::string>& argv) {
  ProcessResult r = RunProcess(argv);
  if (r.exited && r.exitCode == 0) return true;
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  LogQuietly(line + ": " + (r.started ? r.output : r.error));
  return false;
}

std::vector<std::string> TSystemGatewayMachine::ResolveHost(const std::string& host) {
  std::vector<std::string> addresses;
  ResolveHostAddresses(host, addresses);
  return addresses;
}

bool TSystemGatewayMachine::PrepareHost(const std::string& internetAdapter,
                                        const std::string& lanAdapter, uint32_t lanAddress) {
  TGatewayHostPlan plan;
  plan.InternetAdapter = internetAdapter;
  plan.LanAdapter = lanAdapter;
  plan.LanAddress = lanAddress;
  const TServerPorts ports = ConfiguredServerPorts();
  plan.TcpPorts = ports.Tcp;
  plan.UdpPorts = ports.Udp;
  return host_.Prepare(plan);
}

}  // namespace qw
