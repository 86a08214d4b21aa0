#include "sessions/ConsoleServiceCommands.h"

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

void SelectTrace(TMessageContext& ctx) {
  SetRemoteLogMask(static_cast<uint32_t>(ctx.Values.IntValue("DebugLevel", false, 0)));
}

}  // namespace

void RegisterConsoleServiceCommands(TSocketsManager& server) {
  server.RegisterHandler(246, SelectTrace);
}

}  // namespace qw
