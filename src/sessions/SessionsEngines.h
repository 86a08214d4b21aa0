#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sessions/CommandTransport.h"
#include "sessions/GestorePostazioni.h"

namespace qw {

class TEngineSequence;
class TGestoreOperatoriServer;
class TSocketsManager;

// The session server's share of the engine sequence. Fills the start steps SocketsManager
// (the command server with the handlers of this folder, its limits from [CommandServer] of
// the configuration, the protocol trace sender in ErrorLog's RemoteLogSender, its opening on
// port: 9393, moved by the test port offset (ListeningPort), tests pass 0 for a free one),
// GestoreOperatoriServer (with a level-0 line for every operator that still has the seeded
// default password), PrinterMonitorEngine (see PrintJobEngineStep.h), LocationsManager,
// ConnectionManager (with the RADIUS servers of RadiusServersMaker and the router log
// receiver on the main thread's loop, UDP 9392 moved by the test port offset), GestorePostazioni (with
// TProgramWorkstationPeers), GestoreCassa, SocketsManagerOpen and Listening; the stop steps
// SocketsManager, PrinterMonitorEngine, GestoreCassa and GestoreOperatoriServer; and their
// release with the process (after a failed start).
void AttachSessionsEngines(TEngineSequence& sequence, uint16_t port = 9393);

// The sessions and consoles of the program as the workstations manager reaches them: the
// program's ConnectionManager and SocketsManager, each skipped while it does not exist.
class TProgramWorkstationPeers : public TGestorePostazioni::TPeers {
 public:
  void LogoutUser(int32_t idUser, const std::string& notice) override;
  void SetSessionSipExpiry(int32_t idWorkstation, TDateTime expiry) override;
  void NotifyManagers(int32_t sections) override;
};

// The transport limits of the configuration (the defaults without one).
TTransportLimits TransportLimitsFromConfig();
// Installs the status block's settings and the idle limits (the configuration) and the
// alert rows (the database) on a command server.
void WireSocketsManager(TSocketsManager& server);
// The logins of the operators whose password is still the seeded default (text 131 in
// any language).
std::vector<std::string> OperatorsWithSeededPassword(const TGestoreOperatoriServer& operators);

}  // namespace qw
