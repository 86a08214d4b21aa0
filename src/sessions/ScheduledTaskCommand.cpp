#include "sessions/ScheduledTaskCommand.h"

#include <string>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "sessions/SocketsManager.h"

namespace qw {

constinit THookSlot<TScheduledTaskRunner> ScheduledTaskRunner;

namespace {

void RunScheduledTask(TMessageContext& ctx) {
  const std::shared_ptr<TScheduledTaskRunner> runner = ScheduledTaskRunner.Get();
  if (!runner) {
    LogQuietly(std::string(ctx.Entry.label) + " : the scheduler is not running");
    ctx.ReplyCommandError(ctx.Entry.label);
    return;
  }
  int32_t idTask = 0;
  try {
    idTask = ctx.Values.IntValue("IDScheduledTask", true, 0);
  } catch (const std::exception&) {
    ctx.ReplyCommandError(ctx.Entry.label);
    return;
  }
  ctx.SendReply("Ok");
  try {
    runner->RunTaskNow(idTask);
  } catch (const std::exception& e) {
    LogQuietly(std::string(ctx.Entry.label) + " : " + e.what());
  }
}

}  // namespace

void RegisterScheduledTaskCommand(TSocketsManager& server) {
  server.RegisterHandler(238, RunScheduledTask);
}

}  // namespace qw
