#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/MessageCatalogue.h"
#include "sessions/SocketInfo.h"

namespace qw {

class TEnStringList;

// Why a request was refused; None lets it through.
enum class TGateRefusal {
  None,
  NotAConsole,       // a console request on a connection that is not a console
  NoOperator,        // a console request before an operator logged in on the connection
  OtherOperator,     // an operator login for someone else than the checked operator
  UnknownSibling,    // a sibling request from an address that is no configured server
  NotAPrintPeer,     // a print-job request from neither loopback nor a configured address
  NotSessionHolder,  // a customer request from a workstation that does not hold the session
  NotAWorkstation,   // a workstation request on a connection that is no workstation
  NotARelayPeer,     // a relay from neither a workstation nor a console
};

const char* RefusalReason(TGateRefusal refusal);

// Decides, once for every message and before its handler, whether the peer may send it:
// the connection's kind against the entry's senders, then the entry's rules. The checks
// that need engines built later come in as callbacks; without them the requests they
// guard are refused. Messages of the server's own origin do not come here. Engine thread
// only.
class TPeerGate {
 public:
  // True when address (dotted IPv4) belongs to a configured sibling server.
  using SiblingCheck = std::function<bool(std::string_view address)>;
  // True when the connection (its record and its peer's address) holds the open session
  // of the customer the request names.
  using SessionHolderCheck = std::function<bool(
      const TSocketInfo& info, std::string_view peerAddress, const TEnStringList&)>;

  void SetSiblingCheck(SiblingCheck check) { siblingCheck_ = std::move(check); }
  void SetSessionHolderCheck(SessionHolderCheck check) { sessionCheck_ = std::move(check); }
  // Print jobs are billed for the print engine of this machine, which asks over loopback,
  // and for these further addresses (dotted IPv4) only: what a peer says it is counts not.
  void SetPrintBillingAddresses(std::vector<std::string> addresses) {
    printAddresses_ = std::move(addresses);
  }

  // requestedOperator is the request's "IDOperator" (used by the operator login only).
  TGateRefusal Judge(const TCatalogueEntry& entry, const TSocketInfo& info,
                     std::string_view peerAddress, int32_t requestedOperator,
                     const TEnStringList& values) const;

 private:
  TGateRefusal JudgeWorkstation(const TCatalogueEntry& entry, const TSocketInfo& info,
                                std::string_view peerAddress, const TEnStringList& values) const;
  bool IsPrintPeer(std::string_view peerAddress) const;
  TGateRefusal JudgeConsole(const TCatalogueEntry& entry, const TSocketInfo& info,
                            int32_t requestedOperator) const;

  SiblingCheck siblingCheck_;
  SessionHolderCheck sessionCheck_;
  std::vector<std::string> printAddresses_;
};

// The addresses of a list setting: dotted IPv4 addresses separated by commas, semicolons
// or blanks; whatever is no such address is left out.
std::vector<std::string> ParseAddressList(std::string_view text);

}  // namespace qw
