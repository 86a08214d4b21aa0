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

// The combinations the senders use; the consoles know these values.

// A balance changed: the charging pass, a recharge or a balance set at the desk (5).
constexpr int32_t kSectionsCredit = kSectionBalances | kSectionWorkstations;
// A session opened or closed: the logged-in mark and the workstation (6).
constexpr int32_t kSectionsSession = kSectionAccounts | kSectionWorkstations;
// A VoIP call began (6).
constexpr int32_t kSectionsCallStarted = kSectionAccounts | kSectionWorkstations;
// A VoIP call ended and was charged or refunded (37); one that changed no money sends
// kSectionVoIPCalls alone.
constexpr int32_t kSectionsCallCharged =
    kSectionBalances | kSectionWorkstations | kSectionVoIPCalls;
// A workstation's flags changed on its alive or offline message (68).
constexpr int32_t kSectionsWorkstationFlags = kSectionWorkstations | kSectionClientsAndServers;
// Sessions and network data together: an SMS sent, a RADIUS decision, the gateway's network
// data (69).
constexpr int32_t kSectionsNetwork =
    kSectionBalances | kSectionWorkstations | kSectionClientsAndServers;
// A scheduled task ran (320).
constexpr int32_t kSectionsTaskRun = kSectionScheduledTasks | kSectionClientsAndServers;

}  // namespace qw
