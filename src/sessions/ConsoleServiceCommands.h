#pragma once

#include <chrono>

namespace qw {

class TSocketsManager;

// The consoles' service requests: the operator check (253), login (254) and logout of the
// connection's own operator (250), the protocol trace selection (246), the rebuild of the
// client configuration (232), session details (234), the console lock (248), the database
// connection state (251) and compaction (242: the consoles are told to close, every
// console connection, and the compaction runs only once none is left). Handlers run on
// the engine thread; caller (the dispatcher) holds ServerLock. Failed operator checks are throttled
// per peer address (a pause: [CommandServer] OperatorCheckFailures, OperatorCheckLockoutSeconds),
// per login and address, and per login across addresses (a hold that grows while the guessing goes
// on: OperatorLoginFailures, OperatorLoginDelaySeconds, OperatorLoginMaxDelaySeconds; the login's
// own consoles are still checked), and logged once per burst with a count. consolesLeaveWithin: how
// long a compaction waits for the consoles to go.
void RegisterConsoleServiceCommands(
    TSocketsManager& server,
    std::chrono::milliseconds consolesLeaveWithin = std::chrono::milliseconds(8000));

}  // namespace qw
