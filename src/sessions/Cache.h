#pragma once

#include <string>

#include "platform/ProgramInstance.h"

namespace qw {

class TdmDBCommon;

// The client configuration block that every hello of a workstation, print monitor or
// other client ends with: name=value lines (settings, SMS registration form, applications,
// workstation menu, operators), each ended by CR LF. Prebuilt, since it takes several
// database reads; rebuilt on a console's request and after a new server configuration.
//
// The operator lines carry the passwords the workstations unlock with: only the hellos
// that the caller judges to be the shop's own workstations get them; the others get
// "OperatoriCount=0" in their place.
//
// Threads: engine thread; the caller holds ServerLock.
class TCache {
 public:
  // Builds the text at once; raises when that fails.
  explicit TCache(TdmDBCommon& db);

  // Builds the text again. A failure leaves the previous text and reaches the caller.
  // Caller holds ServerLock (the operators manager is reloaded).
  void Rebuild();
  // The block, with the operator lines or without; caller holds ServerLock.
  std::string Text(bool withOperators) const;

 private:
  std::string SettingsText() const;
  std::string ListsText() const;

  TdmDBCommon& db_;
  std::string settings_;   // settings, SMS form, applications and menu
  std::string operators_;  // the operator lines with their count
};

// The user drive path as the clients get it: the host of a UNC path ("\\HOST\share...")
// replaced by its IPv4 address (left as it is when it does not resolve).
std::string ClientUserDrivePath(const std::string& path);

// The program's client configuration cache, created by the engine start.
extern ProgramInstance<TCache> Cache;

}  // namespace qw
