#include "sessions/ConsoleServiceCommands.h"

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "sessions/GestoreOperatoriServer.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

// Runs a labelled request: a failure answers the console with the label.
template <class Fn>
void Labelled(TMessageContext& ctx, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
    ctx.ReplyCommandError(ctx.Entry.label);
  }
}

void CheckOperatorRequest(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    int32_t id = GestoreOperatoriServer->CheckOperator(
        ctx.Values.StringValue("Login", true, ""), ctx.Values.StringValue("Password", true, ""));
    // The connection is now this operator's (or nobody's, after a failed check).
    if (TSocketInfo* info = ctx.Info()) info->IDOperator = id;
    ctx.SendReply("IDOperator=" + std::to_string(id));
  });
}

void LoginOperatorRequest(TMessageContext& ctx) {
  Labelled(ctx, [&] {
    int32_t idOperator = ctx.GetIDOperator();
    TGestoreOperatoriServer& operators = *GestoreOperatoriServer;
    int32_t session = operators.LoginOperator(idOperator);
    std::vector<TCodiceOperazione> rights;
    if (int i = operators.IndexOfOperator(idOperator); i >= 0)
      rights = operators.Operators()[i].Operations;
    std::string reply = "IDOperatorSession=" + std::to_string(session) +
                        "\r\nNumOperations=" + std::to_string(rights.size());
    for (size_t i = 0; i < rights.size(); ++i)
      reply += "\r\nOperationCode" + std::to_string(i + 1) + "=" +
               std::to_string(rights[i].OperationCode);
    ctx.SendReply(reply);
  });
}

void SelectTrace(TMessageContext& ctx) {
  SetRemoteLogMask(static_cast<uint32_t>(ctx.Values.IntValue("DebugLevel", false, 0)));
}

}  // namespace

void RegisterConsoleServiceCommands(TSocketsManager& server) {
  server.RegisterHandler(246, SelectTrace);
  server.RegisterHandler(253, CheckOperatorRequest);
  server.RegisterHandler(254, LoginOperatorRequest);
}

}  // namespace qw
