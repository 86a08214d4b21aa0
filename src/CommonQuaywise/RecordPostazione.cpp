#include "CommonQuaywise/RecordPostazione.h"

namespace qw {

TRecordPostazione::TRecordPostazione()
    : LastIamAliveSent(Now()), SIPRegistrationExpiration(Now()) {}

bool TRecordPostazione::IsComputer() const {
  return IDWorkstationType == kWorkstationPC || IDWorkstationType == kWorkstationKiosk;
}

bool TRecordPostazione::HasOpenSession() const {
  return (InfoFlags & kFlagSessionOpen) != 0;
}

bool TRecordPostazione::IsWiredComputer() const {
  if (!HasOpenSession()) return IsComputer();
  return IsComputer() &&
         (ConncectionType == kConnectionWired || ConncectionType == kConnectionSecondLan);
}

bool TRecordPostazione::HasWindowsClient() const {
  return IsWiredComputer() && (InfoFlags & kFlagWindowsClient) != 0;
}

const char* RouterTypeName(int32_t routerType) {
  switch (routerType) {
    case kRouterDdWrt:
      return "DD-WRT";
    case kRouterCoovaAP:
      return "CoovaAP";
    case kRouterMikrotik:
      return "Mikrotik";
    case kRouterRadiusGeneric:
      return "RADIUS Generic";
    case kRouterOpenWrt:
      return "OpenWRT";
    default:
      return "";
  }
}

bool IsScriptRouterType(int32_t routerType) {
  return routerType == kRouterDdWrt || routerType == kRouterCoovaAP || routerType == kRouterOpenWrt;
}

bool IsCoovaOrOpenWRTRouter(int32_t routerType) {
  return routerType == kRouterCoovaAP || routerType == kRouterOpenWrt;
}

}  // namespace qw
