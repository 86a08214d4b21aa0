#pragma once

namespace qw {

class TSocketsManager;

// The consoles' service requests: the operator check (253) and login (254) and the
// protocol trace selection (246). Failed operator checks are throttled per peer address
// ([CommandServer] OperatorCheckFailures, OperatorCheckLockoutSeconds) and logged once per
// burst with a count.
void RegisterConsoleServiceCommands(TSocketsManager& server);

}  // namespace qw
