#pragma once

namespace qw {

class TSocketsManager;

// The consoles' service requests: the protocol trace selection (246).
void RegisterConsoleServiceCommands(TSocketsManager& server);

}  // namespace qw
