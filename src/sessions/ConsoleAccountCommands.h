#pragma once

#include <optional>
#include <string_view>

#include "platform/DateTime.h"

namespace qw {

class TSocketsManager;

// The consoles' commands on customers' accounts: settle or set a balance, renew a flat
// period, load a time or traffic package, delete an account, sell a ticket, delete
// expired tickets, settle orders. Till records are booked to the operator logged in on
// the console's connection. Handlers run on the engine thread; the dispatcher holds
// ServerLock.
void RegisterConsoleAccountCommands(TSocketsManager& server);

// A date a console sends for the flat period, in one of the forms the database literals
// take: 'YYYYMMDD[ hh:mm:ss]', 'YYYY-MM-DD[ hh:mm:ss]' (quotes optional) or a day count
// with an optional fraction. Nothing for any other text or an impossible date.
std::optional<TDateTime> ParseConsoleDate(std::string_view text);

}  // namespace qw
