#include "sessions/GestorePostazioni.h"

#include <cmath>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/HostResolver.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "datastore/DataStoreTexts.h"
#include "datastore/dmDBCommon.h"
#include "platform/NetworkInfo.h"
#include "sessions/SocketsManager.h"

namespace qw {

ProgramInstance<TGestorePostazioni> GestorePostazioni("GestorePostazioni");

namespace {

constexpr const char* kNoMac = "00-00-00-00-00-00";

// Whole seconds between two date-times, either way round; counted in milliseconds first so
// that 120 s stored as a day fraction is not read as 119.999.
int64_t SecondsApart(TDateTime a, TDateTime b) {
  return std::llround(std::fabs(a - b) * kMillisecondsPerDay) / 1000;
}

// The condition on the type (none for 0), its value added to values.
std::string TypeCondition(int32_t type, TDbParams& values) {
  if (type <= 0) return std::string();
  values.push_back(type);
  return "\r\n AND IDWorkstationType=?";
}

// Without the sessions' side: the consoles are still told.
class TConsolesOnly : public TGestorePostazioni::TPeers {
 public:
  void LogoutUser(int32_t, const std::string&) override {}
  void SetSessionSipExpiry(int32_t, TDateTime) override {}
  void NotifyManagers(int32_t sections) override { qw::NotifyManagers(sections); }
};

class TSystemNetwork : public TGestorePostazioni::TNetwork {
 public:
  void LookUpHostIP(const std::string& computerName, TFound found) override {
    resolver_.Resolve(HostOf(computerName), std::move(found));
  }
  std::optional<std::string> KnownHostIP(const std::string& computerName) override {
    return resolver_.Known(HostOf(computerName));
  }
  std::string MacOfAddress(const std::string& ip) override {
    std::string mac = NeighbourMacAddress(ip);
    return mac.empty() ? kNoMac : mac;
  }

 private:
  // A computer's name as a UNC path writes it ("\\PC-7") is its name.
  static std::string HostOf(const std::string& computerName) {
    std::string name = Trim(computerName);
    while (!name.empty() && name.front() == '\\') name.erase(0, 1);
    return name;
  }

  THostResolver resolver_;
};

}  // namespace

TGestorePostazioni::TGestorePostazioni(TdmDBCommon& db, std::unique_ptr<TPeers> peers,
                                       std::unique_ptr<TNetwork> network)
    : db_(db),
      peers_(peers ? std::move(peers) : std::make_unique<TConsolesOnly>()),
      network_(network ? std::move(network) : std::make_unique<TSystemNetwork>()) {}

std::unique_ptr<TDbQuery> TGestorePostazioni::Query(const std::string& where, TDbParams values,
                                                    bool open) {
  ServerLockGuard lock(ServerLock());
  auto q = db_.NewQuery("Select * From Workstations Where " + where, std::move(values));
  if (open) q->Open();
  return q;
}

std::unique_ptr<TDbQuery> TGestorePostazioni::FindByComputerName(const std::string& name,
                                                                 int32_t type, bool open) {
  TDbParams values = {name};
  const std::string where = "ComputerName=?" + TypeCondition(type, values);
  auto q = Query(where, std::move(values), false);
  try {
    if (open) q->Open();
  } catch (const std::exception& e) {
    LogQuietly(std::string("CreaateQueryForHostName error : ") + e.what());
  }
  return q;
}

std::unique_ptr<TDbQuery> TGestorePostazioni::FindByIP(const std::string& ip, int32_t type,
                                                       bool open) {
  TDbParams values = {ip};
  const std::string where = "IP=?" + TypeCondition(type, values);
  return Query(where, std::move(values), open);
}

std::unique_ptr<TDbQuery> TGestorePostazioni::FindByID(int64_t idWorkstation, bool open) {
  return Query("IDWorkstation=?", {idWorkstation}, open);
}

std::unique_ptr<TDbQuery> TGestorePostazioni::FindByUser(int64_t idUser, bool open) {
  return Query("IDUser=?", {idUser}, open);
}

void TGestorePostazioni::DeleteWorkstation(int64_t idWorkstation) {
  db_.ExecSQL("Delete From Workstations Where IDWorkstation=?", {idWorkstation});
}

int64_t TGestorePostazioni::AddWorkstation(TRecordPostazione& record) {
  ServerLockGuard lock(ServerLock());
  bool windowsComputer = record.HasWindowsClient();
  const bool macWanted =
      windowsComputer && (record.MacAddress.empty() || record.MacAddress == kNoMac);
  if (macWanted) record.MacAddress.clear();
  TDbRecord row;
  row.Set("ComputerName", record.ComputerName);
  row.Set("PublicHostName", record.PublicHostName);
  row.Set("Alias", record.Alias.empty() ? TDbValue() : TDbValue(record.Alias));
  row.Set("MacAddress", windowsComputer ? TDbValue(record.MacAddress) : TDbValue());
  row.Set("IP", record.IP);
  row.Set("IDUser", record.IDUser);
  row.Set("IDSession", record.IDSession);
  row.Set("IDWorkstationType", record.IDWorkstationType);
  row.Set("ConncectionType", record.ConncectionType);
  row.Set("InfoFlags", record.InfoFlags);
  row.Set("LastIamAliveSent", TDbValue::FromDateTime(record.LastIamAliveSent));
  row.Set("SIPRegistrationExpiration", TDbValue::FromDateTime(record.SIPRegistrationExpiration));
  row.Set("IDWeeklyRatePlan", record.IDWeeklyRatePlan);
  row.Set("IDGroup", record.IDGroup);
  row.Set("IDKioskGroup", record.IDKioskGroup);
  try {
    const int64_t id = db_.InsertRecord("Workstations", row);
    if (macWanted)
      network_->LookUpHostIP(record.ComputerName,
                             [this, id](const std::string& ip) { FillMacAddress(id, ip); });
    return id;
  } catch (const std::exception& e) {
    LogQuietly(std::string("Add Workstation error : ") + e.what());
    return 0;
  }
}

void TGestorePostazioni::CheckAlive() {
  ServerLockGuard lock(ServerLock());
  try {
    auto q = Query("IDWorkstationType In (1,8) AND ConncectionType In (0,2)", {}, true);
    TDateTime now = Now();
    for (; !q->Eof(); q->Next()) {
      const TDbValue& last = q->FieldByName("LastIamAliveSent");
      if (!last.IsNull() && SecondsApart(now, last.AsDateTime()) < kAliveTimeoutSeconds) continue;
      int64_t id = q->FieldByName("IDWorkstation").AsInteger();
      int32_t flags = static_cast<int32_t>(q->FieldByName("InfoFlags").AsInteger());
      if (flags & kFlagSessionOpen) {
        Logout(static_cast<int32_t>(q->FieldByName("IDUser").AsInteger()), kLogoutNotice);
        Notify(kSectionsSession);
      }
      if (flags & kFlagOnline) {
        // The mask goes onto the value stored now: the logout above, or a console, may
        // have changed other bits since the row was read.
        db_.ExecSQL(
            "Update Workstations Set IDUser=0, InfoFlags=(COALESCE(InfoFlags,0) & ?) Where "
            "IDWorkstation=?",
            {kMaskOffline, id});
        Notify(kSectionWorkstations);
      }
    }
  } catch (const std::exception& e) {
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[CheckClientAlive]");
  }
}

void TGestorePostazioni::UpdateSIPRegistration(const std::string& address, int64_t expirySeconds) {
  ServerLockGuard lock(ServerLock());
  TDateTime expiry =
      expirySeconds == 0 ? 0 : Now() + static_cast<double>(expirySeconds) / kSecondsPerDay;
  std::string ip = ExtractParenthesized(address);
  auto phone = FindByIP(ip, kWorkstationPhone, true);
  if (phone->Eof()) {
    TRecordPostazione record;
    record.ComputerName = ip;
    record.IP = ip;
    record.IDWorkstationType = kWorkstationPhone;
    record.InfoFlags = 0;
    record.SIPRegistrationExpiration = expiry;
    AddWorkstation(record);
  } else {
    int64_t id = phone->FieldByName("IDWorkstation").AsInteger();
    auto pcs = FindByIP(ip, kWorkstationPC, true);
    for (; !pcs->Eof(); pcs->Next())
      if ((pcs->FieldByName("InfoFlags").AsInteger() & kFlagOnline) == 0)
        DeleteWorkstation(pcs->FieldByName("IDWorkstation").AsInteger());
    db_.ExecSQL("Update Workstations Set SIPRegistrationExpiration=? Where IDWorkstation=?",
                {TDbParam::DateTime(expiry), id});
    peers_->SetSessionSipExpiry(static_cast<int32_t>(id), expiry);
  }
  Notify(kSectionWorkstations);
}

void TGestorePostazioni::FillMacAddress(int64_t idWorkstation, const std::string& ip) {
  ServerLockGuard lock(ServerLock());
  if (ip.empty()) return;
  const std::string mac = Trim(network_->MacOfAddress(ip));
  if (mac.empty() || mac == kNoMac) return;
  db_.ExecSQL(
      "UPDATE Workstations Set MacAddress=? Where IDWorkstation=?"
      " AND (MacAddress Is Null OR MacAddress='' OR MacAddress=?)",
      {mac, idWorkstation, kNoMac});
}

void TGestorePostazioni::RemovePhoneRowOfHost(const std::string& computerName) {
  ServerLockGuard lock(ServerLock());
  network_->LookUpHostIP(computerName, [this](const std::string& ip) { RemovePhoneRowAt(ip); });
}

void TGestorePostazioni::RemovePhoneRowAt(const std::string& ip) {
  ServerLockGuard lock(ServerLock());
  if (ip.empty()) return;
  auto phone = FindByIP(ip, kWorkstationPhone, true);
  if (phone->Eof()) return;
  if (phone->FieldByName("InfoFlags").AsInteger() & kFlagSessionOpen)
    Logout(static_cast<int32_t>(phone->FieldByName("IDUser").AsInteger()), "");
  DeleteWorkstation(phone->FieldByName("IDWorkstation").AsInteger());
  Notify(kSectionWorkstations);
}

void TGestorePostazioni::RemoveUnusedRows(TDateTime seenBefore) {
  ServerLockGuard lock(ServerLock());
  db_.ExecSQL(
      "Delete From Workstations Where IDWorkstationType=?"
      " AND COALESCE(IDSession,0)=0 AND COALESCE(IDUser,0)=0 AND (COALESCE(InfoFlags,0) & ?)=0"
      " AND COALESCE(Alias,'')='' AND COALESCE(PublicHostName,'')=''"
      " AND COALESCE(IDWeeklyRatePlan,0)=0 AND COALESCE(IDGroup,0)=0"
      " AND COALESCE(IDKioskGroup,0)=0 AND (LastIamAliveSent Is Null OR LastIamAliveSent<?)",
      {kWorkstationPC, 0xFFFF & ~kFlagWindowsClient, TDbParam::DateTime(seenBefore)});
}

void TGestorePostazioni::UpdateSessionFlags(const TSessionFlagsInfo& session) {
  ServerLockGuard lock(ServerLock());
  if (session.ConncectionType == kConnectionHotspotLan ||
      session.ConncectionType == kConnectionRemoteLocation) {
    DeleteWorkstation(session.IDWorkstation);
    return;
  }
  TServerConfig* config = ServerConfig.TryGet();
  bool lockIt = session.NavigationMode == 0 && session.ResidualCredit < Money() && config &&
                config->LockworkstationsAwaitingBalance;
  db_.ExecSQL(
      "Update Workstations Set InfoFlags=((COALESCE(InfoFlags,0) & ?) | ?) Where IDWorkstation=?",
      {kMaskSessionEnd, lockIt ? kFlagLockedUntilPaid : 0, session.IDWorkstation});
}

void TGestorePostazioni::Notify(int32_t sections) {
  peers_->NotifyManagers(sections);
}

void TGestorePostazioni::Logout(int32_t idUser, const std::string& notice) {
  peers_->LogoutUser(idUser, notice);
}

}  // namespace qw
