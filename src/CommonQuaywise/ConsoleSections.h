#pragma once

#include <cstdint>

namespace qw {

// The sections of message 200: which of their views the consoles reload. Senders combine
// the bits of what they changed.
enum TConsoleSection : int32_t {
  kSectionBalances = 1,
  kSectionAccounts = 2,
  kSectionWorkstations = 4,
  kSectionOrders = 8,
  kSectionPrints = 16,
  kSectionVoIPCalls = 32,
  kSectionClientsAndServers = 64,
  kSectionConfiguration = 128,
  kSectionScheduledTasks = 256,
  kSectionRechargeCodes = 512,
};

}  // namespace qw
