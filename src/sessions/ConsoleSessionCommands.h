#pragma once

namespace qw {

class TSocketsManager;

// The consoles' forced logins: open a session for a customer on a chosen workstation
// (220) and move an open session to another workstation (222). A PC is ordered to log
// the customer in itself (its login may then take the road by id once); any other device
// is logged in by the server. The console hears the outcome as message 221. Handlers run
// on the engine thread; caller (the dispatcher) holds ServerLock.
void RegisterConsoleSessionCommands(TSocketsManager& server);

}  // namespace qw
