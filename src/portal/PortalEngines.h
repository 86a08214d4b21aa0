#pragma once

#include <string>
#include <vector>

namespace qw {

class TEngineSequence;

// Attaches the web server's start and stop steps: at engine start it is created and
// started when the hotspot, the payments or the RADIUS server is on (its port and limits
// from the WebServer section, or from process parameters 2 and 3); the stop sequence
// stops it, joining every thread it started. Fills the sessions' WebServerSwitch (the
// server's start for the engines below) and, with the web engine, their PortalLink.
void AttachPortalEngines(TEngineSequence& sequence, std::vector<std::string> parameters = {});

// Starts the web server when it does not run (for the engines that switch the hotspot,
// the payments or the RADIUS server on later). False when it could not start.
bool StartWebServerIfNeeded(const std::vector<std::string>& parameters = {});

}  // namespace qw
