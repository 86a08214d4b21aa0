#pragma once

namespace qw {

class TSocketsManager;

// The consoles' network requests: the ping (235), which lists the machines of the local
// network again on a worker thread, outside ServerLock, then keeps the list in the
// configuration and answers "OK" from the engine loop; and the host firewall switch
// (252), which answers "OK" only when nft took the change. Handlers: caller (the
// dispatcher) holds ServerLock; the ping's ending takes ServerLock.
void RegisterConsoleNetworkCommands(TSocketsManager& server);

}  // namespace qw
