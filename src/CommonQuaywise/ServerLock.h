#pragma once

#include <mutex>

namespace qw {

// The program-wide recursive lock. It exists from first use until the process ends and
// is never destroyed, so a thread still running at exit can take it safely.
std::recursive_mutex& ServerLock();

using ServerLockGuard = std::lock_guard<std::recursive_mutex>;

}  // namespace qw
