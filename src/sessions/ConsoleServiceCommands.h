#pragma once

namespace qw {

class TSocketsManager;

// The consoles' service requests: the operator check (253) and login (254) and the
// protocol trace selection (246). Failed operator checks are throttled per peer address
// (a pause: [CommandServer] OperatorCheckFailures, OperatorCheckLockoutSeconds), per
// login and address, and per login across addresses (a hold that grows while the guessing
// goes on: OperatorLoginFailures, OperatorLoginDelaySeconds, OperatorLoginMaxDelaySeconds;
// the login's own consoles are still checked), and logged once per burst with a count.
void RegisterConsoleServiceCommands(TSocketsManager& server);

}  // namespace qw
