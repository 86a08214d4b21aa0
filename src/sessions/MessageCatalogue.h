#pragma once

#include <cstdint>
#include <span>

namespace qw {

// Who may send a message on TCP 9393 (bits of TCatalogueEntry::senders).
enum TMessageSender : uint32_t {
  kSenderWorkstation = 1,  // the workstation client program
  kSenderPrintEngine = 2,  // the print-job engine (print monitor host or this server)
  kSenderAnyClient = 4,    // any client kind
  kSenderConsole = 8,      // a management console
  kSenderSibling = 16,     // another server of the chain
};

// What the peer gate checks beyond the sender (bits of TCatalogueEntry::gate).
enum TGateRule : uint32_t {
  // Acts on a customer's open session or account: only from the workstation holding it.
  kGateCustomerSession = 1,
  // The operator check itself: allowed on a console that has not logged an operator in yet.
  kGateOperatorCheck = 2,
  // Opens a session for the operator who passed the check on this connection only.
  kGateOperatorLogin = 4,
  // As kGateCustomerSession, when the request names a customer ("IDUser" not empty).
  kGateNamedCustomer = 8,
  // Routed between a workstation and the consoles: from a workstation, or from a console
  // with an operator logged in.
  kGateRelay = 16,
};

// One message number that the server receives. The label is the one failed requests
// answer and log with (empty when the request has none).
struct TCatalogueEntry {
  int32_t number;
  uint32_t senders;
  uint32_t gate;
  const char* label;
};

// The numbers the server handles lie in this range; everything else is ignored.
inline constexpr int32_t kFirstHandledMessage = 5;
inline constexpr int32_t kLastHandledMessage = 254;

// The received messages in number order.
std::span<const TCatalogueEntry> MessageCatalogue();
// The entry of a number, or nullptr for a number the server does not receive.
const TCatalogueEntry* FindCatalogueEntry(int32_t number);

}  // namespace qw
