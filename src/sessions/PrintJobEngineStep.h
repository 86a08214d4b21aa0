#pragma once

#include <cstdint>

namespace qw {

class TEngineSequence;

// The print-job engine's share of the engine sequence: the start step PrinterMonitorEngine
// (watching this computer's printers, asking this server's command server on loopback at
// port, moved by the test port offset; 0, in tests, asks the command server for the port
// it picked), its stop step and its release with the process.
void AttachPrintJobEngine(TEngineSequence& sequence, uint16_t port);

}  // namespace qw
