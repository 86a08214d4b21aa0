#pragma once

#include <string>
#include <string_view>

namespace qw {

class TSocketsManager;
class TPeerGate;
class TMessageContext;

// The messages with which a client announces itself and keeps its place (hello 13, alive
// 23 and 47, offline 59) and those of a customer's session at a workstation (login 10,
// logout 11, credit request 12). Each handler is called holding ServerLock on the connection it
// came on and answers there.
void RegisterWorkstationSessionMessages(TSocketsManager& server);
// The login handler (message 10) itself, for callers that wrap it (measurements).
void CustomerLoginMessage(TMessageContext& ctx);

// The peer gate's session-holder check: a request that acts on a customer's session or
// account passes only from the workstation connection bound to that customer's open
// session.
void InstallSessionHolderCheck(TPeerGate& gate);

// The client version rules of the hello; empty when the version is accepted, else the
// error lines. kind: the client kind; windows and updated as the hello says.
std::string CheckClientVersion(int kind, std::string_view version, bool windows, bool updated);

}  // namespace qw
