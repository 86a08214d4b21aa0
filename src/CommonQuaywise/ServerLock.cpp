#include "CommonQuaywise/ServerLock.h"

namespace qw {

std::recursive_mutex& ServerLock() {
  // Deliberately leaked: no static destructor may remove it under a logging thread.
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

}  // namespace qw
