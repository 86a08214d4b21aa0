#pragma once

namespace qw {

class TSocketsManager;

// The workstations' requests that create or fund accounts or cost SMS: registration by SMS
// (24), prepaid recharge code (25) and an SMS for the customer (26). The exchanges with the
// SMS service run on the manager's peer jobs, never on the engine thread or while holding
// ServerLock: the request is checked under the lock, the SMS sent off it, and the
// registration or the charge finished under the lock again; the reply goes out then.
// Handlers run on the engine thread; the dispatcher holds ServerLock.
void RegisterRegistrationMessages(TSocketsManager& server);

}  // namespace qw
