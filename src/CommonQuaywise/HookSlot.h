#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qw {

// Where a lower folder meets a higher one: the slot holds the one object, of an abstract
// class the lower folder declares, that the higher folder's Attach<Folder>Engines puts in.
// The lower folder asks Get() each time it needs it and does without when it is empty.
//
// Threads: Set, Clear and Get from any thread, under the slot's own mutex only for the
// exchange of the pointer. The object is called outside that mutex, through the pointer
// Get() handed out: an object cleared meanwhile lives until its last caller lets go, and
// an object may set or clear slots itself. The slot neither takes ServerLock nor needs its caller
// to hold it; whether the object's own calls need it is the object's contract.
//
// A slot is a program-wide variable, defined `constinit` beside the abstract class it
// holds: it is ready before any code runs, whatever the order of start-up. An object that
// reaches an engine is taken out before that engine goes.
template <class T>
class THookSlot {
 public:
  constexpr THookSlot() = default;
  THookSlot(const THookSlot&) = delete;
  THookSlot& operator=(const THookSlot&) = delete;

  // Puts the object in, replacing the one there (which its callers may still finish with).
  void Set(std::shared_ptr<T> hook) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(hook_, std::move(hook));
    }
  }  // the old object, if this was its last owner, goes outside the mutex
  void Clear() { Set(nullptr); }
  // The object, or nullptr when none is in.
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mutex_);
    return hook_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> hook_;
};

// A slot's object for a scope: set on construction, cleared on destruction (tests, and
// engines that live as long as a scope).
template <class T>
class TScopedHook {
 public:
  TScopedHook(THookSlot<T>& slot, std::shared_ptr<T> hook) : slot_(slot) {
    slot_.Set(std::move(hook));
  }
  ~TScopedHook() { slot_.Clear(); }
  TScopedHook(const TScopedHook&) = delete;
  TScopedHook& operator=(const TScopedHook&) = delete;

 private:
  THookSlot<T>& slot_;
};

}  // namespace qw
