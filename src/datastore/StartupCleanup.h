#pragma once

namespace qw {

// The database cleaning of the start sequence, on dmDBCommon: no session is left open, no
// customer logged in, the temporary kiosk users are removed, hotspot and remote-location
// devices are forgotten, and no workstation keeps a customer (flags 2 and 8 cleared).
// Each statement runs through ExecSQL; a failure is raised to the start sequence.
//
// It must run only while no session is open; at start none is (the connection manager,
// which would hold them, comes later and does not exist yet).
void StartupCleanup();

}  // namespace qw
