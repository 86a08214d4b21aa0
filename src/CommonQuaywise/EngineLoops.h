#pragma once

#include "platform/EventLoop.h"

namespace qw {

// The two loops of the program: the engine thread's (timers and sockets of every engine)
// and the main thread's (work handed over by capture, UDP and web threads, one item at a
// time). The service installs them; tests install their own. Both raise EInstanceMissing
// when none is installed.
EventLoop& EngineLoop();
EventLoop& MainLoop();
bool EngineLoopExists();

// Installs (or, with nullptr, removes) a loop that the caller owns and keeps alive.
void SetEngineLoop(EventLoop* loop);
void SetMainLoop(EventLoop* loop);

// An error reporter for loops: logs the handler's failure at level 0.
void LogLoopError(const std::string& message);

}  // namespace qw
