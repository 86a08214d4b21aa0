#include "sessions/LocationsManager.h"

#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/ServerConfig.h"
#include "datastore/DbQuery.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"

namespace qw {

ProgramInstance<TLocationsManager> LocationsManager("LocationsManager");

TLocationsManager::TLocationsManager(TdmDBCommon* db, std::string localAddress,
                                     AddressFn publicAddress, ResolveFn resolve)
    : db_(db),
      localAddress_(std::move(localAddress)),
      publicAddress_(publicAddress ? std::move(publicAddress) : AddressFn(GetPublicIPAddress)),
      resolve_(resolve ? std::move(resolve) : ResolveFn(ResolveHostAddress)) {
  Reload();
}

void TLocationsManager::Reload() {
  if (db_ == nullptr) return;
  for (auto& location : locations_) location->Seen = false;
  auto q = db_->NewQuery("Select * From Locations Order By IDLocation");
  q->Open();
  for (; !q->Eof(); q->Next()) {
    auto id = static_cast<int32_t>(q->FieldByName("IDLocation").AsInteger());
    auto it = std::find_if(locations_.begin(), locations_.end(),
                           [id](const auto& l) { return l->IDLocation == id; });
    TLocation* l;
    if (it == locations_.end()) {
      locations_.push_back(std::make_unique<TLocation>());
      l = locations_.back().get();
      l->Created = Now();
    } else {
      l = it->get();
    }
    l->IDLocation = id;
    l->Description = q->FieldByName("Description").AsString();
    l->Hostname = q->FieldByName("Hostname").AsString();
    l->LocalLan = q->FieldByName("LocalLan").AsBoolean();
    l->Enabled = q->FieldByName("Enabled").AsBoolean();
    l->NASIdentifier = q->FieldByName("NASIdentifier").AsString();
    l->Address = q->FieldByName("Address").AsString();
    l->City = q->FieldByName("City").AsString();
    l->DeviceType = static_cast<int32_t>(q->FieldByName("DeviceType").AsInteger());
    l->StaticIP = q->FieldByName("StaticIP").AsBoolean();
    l->Username = q->FieldByName("Username").AsString();
    l->Password = q->FieldByName("Password").AsString();
    l->EthInterface = q->FieldByName("EthInterface").AsString();
    l->HostsAllowed = q->FieldByName("HostsAllowed").AsString();
    l->SeparateLanWiFi = q->FieldByName("SeparateLanWiFi").AsBoolean();
    l->DefaultHotspotInterface = q->FieldByName("DefaultHotspotInterface").AsBoolean();
    l->IP3 = q->FieldByName("IP3").AsString();
    l->CurrentAddress = l->StaticIP && !l->Hostname.empty() ? resolve_(l->Hostname) : "";
    l->Seen = true;
  }
  std::erase_if(locations_, [](const auto& l) { return !l->Seen; });
  Index();
}

void TLocationsManager::Index() {
  byNas_.clear();
  lanIndex_ = -1;
  for (int i = 0; i < Count(); ++i) {
    const TLocation& l = *locations_[i];
    byNas_.try_emplace(ascii::LowerCase(l.NASIdentifier), i);
    if (l.LocalLan && !l.StaticIP) lanIndex_ = i;
  }
}

int TLocationsManager::IndexOfNAS(std::string_view nasIdentifier) const {
  auto it = byNas_.find(ascii::LowerCase(nasIdentifier));
  return it == byNas_.end() ? -1 : it->second;
}

int TLocationsManager::IndexOfID(int32_t idLocation) const {
  for (int i = 0; i < Count(); ++i) {
    if (locations_[i]->IDLocation == idLocation) return i;
  }
  return -1;
}

int32_t TLocationsManager::GetDeviceType(std::string_view nasIdentifier) const {
  int i = IndexOfNAS(nasIdentifier);
  return i < 0 ? -1 : locations_[i]->DeviceType;
}

std::string TLocationsManager::GetServerAddressFor(std::string_view nasIdentifier) const {
  int i = IndexOfNAS(nasIdentifier);
  if (i < 0 || locations_[i]->LocalLan) return localAddress_;
  return publicAddress_();
}

void TLocationsManager::SetLearnedAddress(std::string_view nasIdentifier,
                                          const std::string& address) {
  int i = IndexOfNAS(nasIdentifier);
  if (i < 0) return;
  TLocation& l = *locations_[i];
  if (l.LocalLan && !l.StaticIP) l.CurrentAddress = address;
}

TRouterSetupScript TLocationsManager::PushRouterConfig(const TLocation& location) const {
  TServerConfig* config = ServerConfig.TryGet();
  if (config == nullptr) return {"", "the configuration is not loaded"};
  TRouterSetupInputs in;
  in.LocalLan = location.LocalLan;
  in.SeparateLanWiFi = location.SeparateLanWiFi;
  in.DefaultHotspotInterface = location.DefaultHotspotInterface;
  in.IP3 = location.IP3;
  in.ServerLanAddress = localAddress_;
  in.PublicServerAddress = config->PublicServerAddress;
  in.EthInterface = location.EthInterface;
  in.SharedSecret = config->RadiusSharedSecret;
  in.HostsAllowed = location.HostsAllowed;
  in.Description = location.Description;
  in.NASIdentifier = location.NASIdentifier;
  in.DeviceType = location.DeviceType;
  return BuildRouterSetupScript(in);
}

}  // namespace qw
