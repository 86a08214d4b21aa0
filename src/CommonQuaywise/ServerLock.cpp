#include "CommonQuaywise/ServerLock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qw {

namespace {
thread_local int depth = 0;
}  // namespace

std::recursive_mutex& ServerLock() {
  // Deliberately leaked: no static destructor may remove it under a logging thread.
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

ServerLockGuard::ServerLockGuard(std::recursive_mutex& mutex) : mutex_(mutex) {
  mutex_.lock();
  if (&mutex_ == &ServerLock()) ++depth;
}

ServerLockGuard::~ServerLockGuard() {
  if (&mutex_ == &ServerLock()) --depth;
  mutex_.unlock();
}

ServerLockRelease::ServerLockRelease() : released_(depth) {
  for (int i = 0; i < released_; ++i) ServerLock().unlock();
  depth = 0;
}

ServerLockRelease::~ServerLockRelease() {
  for (int i = 0; i < released_; ++i) ServerLock().lock();
  depth = released_;
}

bool ServerLockHold::TryLock() {
  if (held_) return true;
  if (!ServerLock().try_lock()) return false;
  ++depth;
  held_ = true;
  return true;
}

void ServerLockHold::Unlock() {
  if (!held_) return;
  held_ = false;
  --depth;
  ServerLock().unlock();
}

bool TakeServerLockUnless(ServerLockHold& hold, const std::function<bool()>& stopped) {
  while (!stopped()) {
    if (hold.TryLock()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int ServerLockDepth() {
  return depth;
}

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
void ServerLockNotHeld(const char* function) {
  std::fprintf(stderr, "%s: the caller does not hold ServerLock\n", function);
  std::abort();
}
#endif

}  // namespace qw
