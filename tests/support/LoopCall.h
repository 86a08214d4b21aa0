#pragma once

#include <functional>
#include <future>

#include "platform/EventLoop.h"

namespace qw::test {

// Runs fn on the thread that runs loop and returns once it has run: what a test does to
// the loop's objects, or (with no fn) a wait until the handler running now has finished.
inline void RunOnLoop(EventLoop& loop, const std::function<void()>& fn = {}) {
  std::promise<void> done;
  loop.Post([&] {
    if (fn) fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace qw::test
