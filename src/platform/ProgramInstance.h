#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace qw {

// Raised when code reaches for a program-wide engine that has not been created (or has
// been freed): a logged failure instead of a crash.
class EInstanceMissing : public std::runtime_error {
 public:
  explicit EInstanceMissing(const std::string& name)
      : std::runtime_error(name + " is not available") {}
};

// One program-wide engine instance (ServerConfig, dmDBCommon, SocketsManager, ...).
// Set and Reset happen on the engine thread during the start and stop sequences; other
// threads only read the pointer.
template <class T>
class ProgramInstance {
 public:
  explicit ProgramInstance(const char* name) : name_(name) {}
  ~ProgramInstance() { Reset(); }
  ProgramInstance(const ProgramInstance&) = delete;
  ProgramInstance& operator=(const ProgramInstance&) = delete;

  T& operator*() const { return Get(); }
  T* operator->() const { return &Get(); }
  T& Get() const {
    T* p = ptr_.load();
    if (!p) throw EInstanceMissing(name_);
    return *p;
  }
  T* TryGet() const { return ptr_.load(); }
  bool Exists() const { return ptr_.load() != nullptr; }
  const char* Name() const { return name_; }

  // Replaces the instance; the old one (if any) is destroyed after the pointer is cleared,
  // so that its destructor already sees the instance as missing.
  void Set(std::unique_ptr<T> value) { std::unique_ptr<T> old(ptr_.exchange(value.release())); }
  void Reset() { Set(nullptr); }

 private:
  const char* name_;
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace qw
