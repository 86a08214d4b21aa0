#include "CommonQuaywise/EngineLoops.h"

#include <atomic>
#include <cstdio>

#include "CommonQuaywise/ErrorLog.h"
#include "platform/ProgramInstance.h"

namespace qw {

namespace {

std::atomic<EventLoop*> engineLoop{nullptr};
std::atomic<EventLoop*> mainLoop{nullptr};

EventLoop& Require(const std::atomic<EventLoop*>& loop, const char* name) {
  EventLoop* p = loop.load();
  if (!p) throw EInstanceMissing(name);
  return *p;
}

}  // namespace

EventLoop& EngineLoop() {
  return Require(engineLoop, "EngineLoop");
}
EventLoop& MainLoop() {
  return Require(mainLoop, "MainLoop");
}
bool EngineLoopExists() {
  return engineLoop.load() != nullptr;
}
void SetEngineLoop(EventLoop* loop) {
  engineLoop = loop;
}
void SetMainLoop(EventLoop* loop) {
  mainLoop = loop;
}

void LogLoopError(const std::string& message) {
  try {
    LogServerError(" Exception:" + message + "\r\n[EventLoop]", kLogError);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (log not written: %s)\n", message.c_str(), e.what());
  }
}

}  // namespace qw
