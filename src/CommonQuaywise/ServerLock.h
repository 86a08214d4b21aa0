#pragma once

#include <functional>
#include <mutex>

namespace qw {

// The program-wide recursive lock. It exists from first use until the process ends and
// is never destroyed, so a thread still running at exit can take it safely.
std::recursive_mutex& ServerLock();

// Takes a recursive lock for its scope. On ServerLock it also counts how deep the calling
// thread holds it, so that ServerLockRelease can let go of it for a wait.
class ServerLockGuard {
 public:
  explicit ServerLockGuard(std::recursive_mutex& mutex);
  ~ServerLockGuard();
  ServerLockGuard(const ServerLockGuard&) = delete;
  ServerLockGuard& operator=(const ServerLockGuard&) = delete;

 private:
  std::recursive_mutex& mutex_;
};

// Lets go of ServerLock for its scope, as deep as this thread's ServerLockGuards hold it,
// and takes it back as deep at the end: for a blocking wait on a peer that must not stop
// every other engine meanwhile. The caller re-reads what it needs once the scope ends,
// since others may have changed it. Holds taken without ServerLockGuard stay held.
class ServerLockRelease {
 public:
  ServerLockRelease();
  ~ServerLockRelease();
  ServerLockRelease(const ServerLockRelease&) = delete;
  ServerLockRelease& operator=(const ServerLockRelease&) = delete;

 private:
  int released_ = 0;
};

// A hold of ServerLock that its thread takes and lets go of by itself, for a run of work
// that must not wait for the lock (a capture thread's frames, the redirection's reader):
// counted like ServerLockGuard, so that ServerLockRelease within the run lets go of it too.
// One thread's; the destructor lets go of what is still held.
class ServerLockHold {
 public:
  ServerLockHold() = default;
  ~ServerLockHold() { Unlock(); }
  ServerLockHold(const ServerLockHold&) = delete;
  ServerLockHold& operator=(const ServerLockHold&) = delete;

  // True when held afterwards: already, or taken now without waiting.
  bool TryLock();
  void Unlock();  // nothing when not held
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};

// Takes hold for a thread that must give up when asked to stop rather than wait for the
// lock's holder (a worker whose owner stops while holding the lock): tries every few
// milliseconds while stopped() is false; false when it stopped.
bool TakeServerLockUnless(ServerLockHold& hold, const std::function<bool()>& stopped);

// How deep the calling thread holds ServerLock through ServerLockGuard and ServerLockHold.
int ServerLockDepth();

// The check of the functions whose header says "caller holds ServerLock": debug and
// sanitizer builds end the program, with the caller's place, when the calling thread does
// not hold it; release builds compile it out.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
[[noreturn]] void ServerLockNotHeld(const char* function);
#define AssertServerLockHeld() \
  ((::qw::ServerLockDepth() > 0) ? (void)0 : ::qw::ServerLockNotHeld(__func__))
#else
#define AssertServerLockHeld() ((void)0)
#endif

}  // namespace qw
