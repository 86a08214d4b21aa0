#include "gateway/SnoopMyNetwork.h"

#include "CommonQuaywise/ErrorLog.h"

namespace qw {

ProgramInstance<TSnoopMyNetwork> MyNetwork("MyNetwork");

TSnoopMyNetwork::TSnoopMyNetwork(std::string routeTablePath)
    : routeTablePath_(std::move(routeTablePath)), snoop_(std::make_unique<TSnoop>()) {
  ReadAdapterInfo();
}

void TSnoopMyNetwork::SetAdapterIndex(int32_t index) {
  const int32_t before = snoop_->AdapterIndex();
  snoop_->SetAdapterIndex(index);
  if (snoop_->AdapterIndex() != before) ReadAdapterInfo();
}

void TSnoopMyNetwork::SetAdapterName(const std::string& name) {
  snoop_->SetAdapterName(name);
  ReadAdapterInfo();
}

void TSnoopMyNetwork::SetAdapterDescription(const std::string& description) {
  snoop_->SetAdapterDescription(description);
  ReadAdapterInfo();
}

void TSnoopMyNetwork::ReadAdapterInfo() {
  ip_ = mask_ = gateway_ = 0;
  ClearMac(mac_);
  if (snoop_->AdapterName().empty()) return;
  const TAdapterAddresses facts = ReadAdapterAddresses(snoop_->AdapterName(), routeTablePath_);
  if (!facts.Found) return;
  ip_ = facts.Address;
  mac_ = facts.Mac;
  mask_ = facts.Netmask;
  gateway_ = facts.Gateway;
  SendTrace("IP=" + StrIP() + " Mac=" + StrMac() + " Gateway=" + StrGateway() +
            " SubnetMask=" + StrSubnetMask());
}

}  // namespace qw
