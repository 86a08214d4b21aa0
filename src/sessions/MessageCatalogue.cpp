#include "sessions/MessageCatalogue.h"

#include <algorithm>

namespace qw {

namespace {

constexpr uint32_t WS = kSenderWorkstation;
constexpr uint32_t PE = kSenderPrintEngine;
constexpr uint32_t K = kSenderAnyClient;
constexpr uint32_t C = kSenderConsole;
constexpr uint32_t S = kSenderSibling;
constexpr uint32_t SESSION = kGateCustomerSession;
constexpr uint32_t NAMED = kGateNamedCustomer;
constexpr uint32_t RELAY = kGateRelay;

// Every number the server receives, with its senders and label. The handlers are
// attached separately (TSocketsManager::RegisterHandler); a number without a handler is
// ignored like an unknown one.
constexpr TCatalogueEntry kCatalogue[] = {
    {5, WS | C, RELAY, ""},   // relay between a workstation and the consoles
    {6, WS, SESSION, ""},     // credit top-up
    {10, K, 0, ""},           // customer login (judged by its own checks)
    {11, WS, SESSION, ""},    // customer logout
    {12, WS, SESSION, ""},    // credit request of a session
    {13, K, 0, ""},           // hello
    {14, WS, 0, ""},          // product catalogue
    {15, WS, NAMED, ""},      // navigation log
    {16, WS, NAMED, ""},      // new order
    {17, PE, 0, ""},          // whose session runs on a host
    {18, PE, 0, ""},          // print job charging
    {19, WS, 0, ""},          // user lookup
    {21, WS, 0, ""},          // file of the product images folder
    {23, K, 0, ""},           // alive (it announces the kind)
    {24, WS, 0, ""},          // self-registration by SMS
    {25, WS, SESSION, ""},    // prepaid recharge code
    {26, WS, NAMED, ""},      // SMS for the customer (charged to the one it names)
    {28, WS | C, RELAY, ""},  // relays
    {29, WS | C, RELAY, ""},
    {30, WS | C, RELAY, ""},
    {31, WS | C, RELAY, ""},
    {32, WS | C, RELAY, ""},
    {33, WS | C, RELAY, ""},
    {34, WS | C, RELAY, ""},
    {35, WS | C, RELAY, ""},
    {36, WS | C, RELAY, ""},
    {37, S, 0, ""},           // does a login exist here
    {39, S, 0, ""},           // login check and user data
    {42, S, 0, ""},           // user taken over by the sibling
    {43, S, 0, ""},           // the sibling's server list
    {44, S, 0, ""},           // document image of a user
    {46, WS, SESSION, ""},    // password and language
    {47, K, 0, ""},           // check of the main connection (a second socket)
    {48, WS, NAMED, ""},      // URL visited
    {49, WS | C, RELAY, ""},  // relays
    {50, WS | C, RELAY, ""},
    {51, WS | C, RELAY, ""},
    {52, WS | C, RELAY, ""},
    {55, WS, SESSION, ""},    // user file download
    {56, WS, SESSION, ""},    // user file upload
    {57, WS, 0, ""},          // program download
    {59, WS, 0, ""},          // client going offline
    {61, WS, NAMED, ""},      // application run
    {62, WS | C, RELAY, ""},  // relay
    {201, C, 0, ""},          // status notice on request
    {202, C, 0, "LogoutFromManager"},
    {203, C, 0, "LogoutAllFromManager"},
    {204, C, 0, "RequestRestartWorkstationFromManager"},
    {205, C, 0, "RequestRestartAllWorkstationFromManager"},
    {206, C, 0, "RequestShutdownWorkstationFromManager"},
    {207, C, 0, "RequestShutdownAllWorkstationFromManager"},
    {208, C, 0, "RequestCloseQuaywiseClientFromManager"},
    {209, C, 0, "RequestCloseAllQuaywiseClientFromManager"},
    {210, C, 0, "RequestRemoveWorkstationFromManager"},
    {211, C, 0, ""},  // edit a workstation
    {212, C, 0, "RequestEditWorkStationFromManager"},
    {214, C, 0, "RequestToggleManutenzioneWorkstationFromManager"},
    {216, C, 0, "RequestSaldoUtente"},
    {217, C, 0, "RequestChangeCredit"},
    {218, C, 0, "RequestRinnovoAbbonamento"},
    {219, C, 0, "RequestModificaAbbonamentoTempoKb"},
    {220, C, 0, ""},  // open a session for a customer (logs its own label)
    {222, C, 0, ""},  // move a session
    {223, C, 0, "RequestEliminaUtente"},
    {224, C, 0, "RequestVendiBiglietto"},
    {225, C, 0, " RequestEliminaBigliettiScaduti"},  // the leading blank is the consoles'
    {226, C, 0, ""},                                 // file from the server
    {227, C, 0, "SendFileToServer"},
    {228, C, 0, "ServerMultipliLoginExists"},
    {229, C, 0, ""},  // document image of a moved user
    {230, C, 0, "RequestOperazioneSuOrdine"},
    {232, C, 0, ""},  // rebuild the client configuration
    {234, C, 0, "RequestInfoConnectedUser"},
    {235, C, 0, ""},  // ping
    {236, C, 0, "RequestInvioAvvisoUtente"},
    {237, C, 0, "RequestSendNotifyToAllWorkstation"},
    {238, C, 0, "RequestRunScheduledTask"},
    {240, C, 0, "RequestWakeOnLAN"},
    {242, C, 0, "RequestDBCompress"},
    {243, C, 0, "RequestReopenDBConnection"},
    {246, C, 0, ""},  // protocol trace level
    {248, C, 0, ""},  // console lock
    {249, C, 0, ""},  // copy a file into the images repository
    {250, C, 0, "RequestOperatorLogout"},
    {251, C, 0, "SetDBConnectionState"},
    {252, C, 0, "RequestSetFirewallState"},
    {253, C, kGateOperatorCheck, "RequestCheckOperator"},
    {254, C, kGateOperatorLogin, "RequestLoginOperator"},
};

constexpr bool SortedAndInRange() {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    if (kCatalogue[i].number < kFirstHandledMessage || kCatalogue[i].number > kLastHandledMessage)
      return false;
    if (i > 0 && kCatalogue[i - 1].number >= kCatalogue[i].number) return false;
  }
  return true;
}
static_assert(SortedAndInRange());

}  // namespace

std::span<const TCatalogueEntry> MessageCatalogue() {
  return kCatalogue;
}

const TCatalogueEntry* FindCatalogueEntry(int32_t number) {
  auto it = std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), number,
                             [](const TCatalogueEntry& e, int32_t n) { return e.number < n; });
  return it != std::end(kCatalogue) && it->number == number ? it : nullptr;
}

}  // namespace qw
