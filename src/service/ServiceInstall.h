#pragma once

#include <string>

namespace qw {

// Copies the files the program ships for its data folder (texts, scripts, terms of use)
// from the program folder's data/ into the data folder, keeping every file already there.
void InstallShippedDataFiles();

// Writes the systemd unit of the service (display name, description, this executable,
// the data root when QUAYWISE_APPDATA is set); returns the unit's path. Raises on failure.
std::string InstallService();
// Removes the unit; false when it was not installed.
bool UninstallService();

}  // namespace qw
