#pragma once

#include "CommonQuaywise/HookSlot.h"

namespace qw {

// A part of the program that takes a newly loaded server configuration into use (the
// gateway restarts on its adapters, the RADIUS servers switch their ports, the SIP engine
// follows UsaVoip). Filled by the higher folders' Attach<Folder>Engines.
class TConfigurationApplier {
 public:
  virtual ~TConfigurationApplier() = default;
  // Caller holds ServerLock. Failures are the applier's to log; they do not reach the
  // caller.
  virtual void ApplyConfiguration() = 0;
};

// One slot per part, each empty until its subsystem fills it.
extern constinit THookSlot<TConfigurationApplier> GatewayConfigurationApplier;
extern constinit THookSlot<TConfigurationApplier> RadiusConfigurationApplier;
extern constinit THookSlot<TConfigurationApplier> SipConfigurationApplier;

// After a clean reload of the server configuration (a console's new configuration file, a
// scheduled switch of functions): the client configuration cache rebuilt, the locations
// reloaded when the RADIUS server is enabled, the sibling servers reloaded (started or
// stopped by UseMultipleServers), then every filled slot applied, each
// failure logged and the rest still applied; the consoles told. Takes ServerLock.
void ApplyServerConfiguration();

}  // namespace qw
