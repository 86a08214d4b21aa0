#pragma once

namespace qw {

class TSocketsManager;

// The consoles' service requests: the operator check (253) and login (254) and the
// protocol trace selection (246).
void RegisterConsoleServiceCommands(TSocketsManager& server);

}  // namespace qw
