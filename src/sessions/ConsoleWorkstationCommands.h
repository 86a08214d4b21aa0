#pragma once

#include <string_view>

namespace qw {

class TSocketsManager;

// The consoles' commands that steer workstations: session closes (one or all), restart,
// shutdown and close of the client, the Workstations rows (add, edit, remove,
// maintenance), alerts, Wake-on-LAN and the status notice on request. Every handler runs
// on the engine thread; the dispatcher holds ServerLock. Wake-on-LAN answers at once and
// sends its packets from an engine-loop timer, one every kWakeInterval, outside
// ServerLock.
void RegisterConsoleWorkstationCommands(TSocketsManager& server);

// True for a MAC text of six hexadecimal pairs joined by "-" or ":", other than all zero.
bool IsWakeableMac(std::string_view mac);

}  // namespace qw
