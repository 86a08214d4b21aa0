#pragma once

namespace qw {

// The configuration's share of process entry: creates ServerConfig, which loads
// QuaywiseServer.ini. When installing, loads it once more, records the account that runs
// the installation as WindowsUserAccount and saves. False (after a log line) when the file
// cannot be read or written.
bool CreateServerConfiguration(bool installing);

// Before the start sequence, on the engine thread: public address and DNS servers.
void LoadNetworkSettingsAtEngineStart();

}  // namespace qw
