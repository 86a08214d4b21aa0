#pragma once

#include <cstdint>
#include <string>

#include "platform/DateTime.h"

namespace qw {

// Workstation types (WorkstationTypes.DeviceType, Workstations.IDWorkstationType).
inline constexpr int32_t kWorkstationPC = 1;
inline constexpr int32_t kWorkstationPhone = 2;
inline constexpr int32_t kWorkstationKiosk = 8;

// Connection kinds of a device (Workstations.ConncectionType, a session's kind).
inline constexpr int32_t kConnectionWired = 0;
inline constexpr int32_t kConnectionHotspotLan = 1;
inline constexpr int32_t kConnectionSecondLan = 2;
inline constexpr int32_t kConnectionRemoteLocation = 3;

// Workstation status bits (Workstations.InfoFlags).
inline constexpr int32_t kFlagOnline = 1;
inline constexpr int32_t kFlagSessionOpen = 2;
inline constexpr int32_t kFlagLockedUntilPaid = 8;
inline constexpr int32_t kFlagMaintenance = 16;
inline constexpr int32_t kFlagWindowsClient = 32;
inline constexpr int32_t kFlagServerComputer = 64;
// Going offline clears online, session open and locked together; a session end clears
// session open and locked before the lock is decided again.
inline constexpr int32_t kMaskOffline = 0xFFF4;
inline constexpr int32_t kMaskSessionEnd = 0xFFF5;

// One row of Workstations on its way between the workstations manager and its callers.
class TRecordPostazione {
 public:
  // Texts empty, a PC, no flags, both date-times now, no user or session.
  TRecordPostazione();

  std::string PublicHostName;
  std::string ComputerName;
  std::string Alias;
  std::string MacAddress;
  std::string IP;
  int32_t IDWorkstationType = kWorkstationPC;
  int32_t IDWeeklyRatePlan = 0;
  int32_t IDGroup = 0;
  int32_t IDKioskGroup = 0;
  int32_t ConncectionType = kConnectionWired;
  int32_t InfoFlags = 0;
  TDateTime LastIamAliveSent;
  TDateTime SIPRegistrationExpiration;
  int32_t IDUser = 0;
  int32_t IDSession = 0;

  // A PC or a kiosk PC.
  bool IsComputer() const;
  bool HasOpenSession() const;
  // A computer on a wired LAN: without a session any computer; with one, a computer whose
  // session came from a wired kind (0 or 2).
  bool IsWiredComputer() const;
  bool HasWindowsClient() const;
};

// The router of a location (Locations.DeviceType), numbered from 0.
enum TRouterType : int32_t {
  kRouterDdWrt = 0,
  kRouterCoovaAP = 1,
  kRouterMikrotik = 2,
  kRouterRadiusGeneric = 3,
  kRouterOpenWrt = 4,
};
// "DD-WRT", "CoovaAP", "Mikrotik", "RADIUS Generic", "OpenWRT"; empty for other numbers.
const char* RouterTypeName(int32_t routerType);
// Routers set up by a downloaded shell script: 0, 1 and 4.
bool IsScriptRouterType(int32_t routerType);
bool IsCoovaOrOpenWRTRouter(int32_t routerType);

}  // namespace qw
