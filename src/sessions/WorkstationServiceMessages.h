#pragma once

namespace qw {

class TSocketsManager;

// The workstations' service requests while a customer uses a PC: credit top-up, product
// catalogue and orders, user lookup, product images, password and language, visited URLs,
// application runs, the navigation log, and the relays between workstations and consoles.
// Who may send each is the peer gate's (announced workstations; the holder of the named
// customer's session; relays from a workstation or a console with an operator). Handlers
// run on the engine thread; the dispatcher holds ServerLock.
void RegisterWorkstationServiceMessages(TSocketsManager& server);

}  // namespace qw
