#include "sessions/PeerGate.h"

#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"

#include "CommonQuaywise/EnStringList.h"
#include "platform/AsciiText.h"
#include "platform/NetworkInfo.h"

namespace qw {

const char* RefusalReason(TGateRefusal refusal) {
  switch (refusal) {
    case TGateRefusal::None:
      return "allowed";
    case TGateRefusal::NotAConsole:
      return "not a console connection";
    case TGateRefusal::NoOperator:
      return "no operator logged in on this connection";
    case TGateRefusal::OtherOperator:
      return "operator differs from the one checked on this connection";
    case TGateRefusal::UnknownSibling:
      return "not a configured server";
    case TGateRefusal::NotAPrintPeer:
      return "neither this machine nor a print billing address";
    case TGateRefusal::NotSessionHolder:
      return "the customer's session is not on this workstation";
    case TGateRefusal::NotAWorkstation:
      return "not a workstation connection";
    case TGateRefusal::NotARelayPeer:
      return "neither a workstation nor a console with an operator";
  }
  return "refused";
}

TGateRefusal TPeerGate::Judge(const TCatalogueEntry& entry, const TSocketInfo& info,
                              std::string_view peerAddress, int32_t requestedOperator,
                              const TEnStringList& values) const {
  if (entry.senders == kSenderConsole) return JudgeConsole(entry, info, requestedOperator);
  if (entry.senders == kSenderSibling) {
    if (!siblingCheck_ || !siblingCheck_(peerAddress)) return TGateRefusal::UnknownSibling;
    return TGateRefusal::None;
  }
  if (entry.senders == kSenderPrintEngine) {
    return IsPrintPeer(peerAddress) ? TGateRefusal::None : TGateRefusal::NotAPrintPeer;
  }
  if (entry.senders & kSenderAnyClient) return TGateRefusal::None;
  if (entry.gate & kGateRelay) {
    if (info.Kind == kClientWorkstation) return TGateRefusal::None;
    if (info.Kind == kClientConsole)
      return info.IDOperator < 0 ? TGateRefusal::NoOperator : TGateRefusal::None;
    return TGateRefusal::NotARelayPeer;
  }
  return JudgeWorkstation(entry, info, peerAddress, values);
}

bool TPeerGate::IsPrintPeer(std::string_view peerAddress) const {
  if (IsLoopbackIPv4(peerAddress)) return true;
  return std::find(printAddresses_.begin(), printAddresses_.end(), peerAddress) !=
         printAddresses_.end();
}

TGateRefusal TPeerGate::JudgeWorkstation(const TCatalogueEntry& entry, const TSocketInfo& info,
                                         std::string_view peerAddress,
                                         const TEnStringList& values) const {
  if (info.Kind != kClientWorkstation) return TGateRefusal::NotAWorkstation;
  const bool namesCustomer = (entry.gate & kGateNamedCustomer) &&
                             !ascii::Trim(values.StringValue("IDUser", true, "")).empty();
  if ((entry.gate & kGateCustomerSession) || namesCustomer) {
    if (!sessionCheck_ || !sessionCheck_(info, peerAddress, values))
      return TGateRefusal::NotSessionHolder;
  }
  return TGateRefusal::None;
}

TGateRefusal TPeerGate::JudgeConsole(const TCatalogueEntry& entry, const TSocketInfo& info,
                                     int32_t requestedOperator) const {
  // A console may log its operator in (check, then login) before its first alive message
  // makes it a console; announced clients of other kinds may not.
  const bool mayLogIn = info.Kind == kClientConsole || info.Kind == kClientUnannounced;
  if (entry.gate & kGateOperatorCheck)
    return mayLogIn ? TGateRefusal::None : TGateRefusal::NotAConsole;
  if (entry.gate & kGateOperatorLogin) {
    if (!mayLogIn) return TGateRefusal::NotAConsole;
    if (info.IDOperator < 0) return TGateRefusal::NoOperator;
    if (requestedOperator != info.IDOperator) return TGateRefusal::OtherOperator;
    return TGateRefusal::None;
  }
  if (info.Kind != kClientConsole) return TGateRefusal::NotAConsole;
  if (info.IDOperator < 0) return TGateRefusal::NoOperator;
  return TGateRefusal::None;
}

std::vector<std::string> ParseAddressList(std::string_view text) {
  std::vector<std::string> addresses;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find_first_of(",; \t", at), text.size());
    const std::string_view item = text.substr(at, end - at);
    at = end + 1;
    auto octets = ParseIPv4(item);
    if (!octets) continue;
    std::string dotted = std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) + "." +
                         std::to_string((*octets)[2]) + "." + std::to_string((*octets)[3]);
    if (std::find(addresses.begin(), addresses.end(), dotted) == addresses.end())
      addresses.push_back(std::move(dotted));
  }
  return addresses;
}

}  // namespace qw
