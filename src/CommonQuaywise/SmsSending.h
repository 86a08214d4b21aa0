#pragma once

#include <string>

namespace qw {

// Sends one SMS through the users web service (RichiestaInvioSMS) with the shop's account
// of the configuration. Texts are Windows-1252.
//   false: no answer (no service set, no connection, an HTTP error, a fault, a time-out);
//     errorText stays empty and the reason is logged at level 0.
//   true with errorText non-empty: the service refused the SMS, errorText is its reason.
//   true with errorText empty: accepted; AvailableSMS of the configuration (in memory)
//     becomes the credit the answer carries.
// Takes ServerLock only to read the settings and to store the credit: call it without the
// lock held, since the exchange waits for the network (bounded by the service's time-outs).
bool SendSms(const std::string& sender, const std::string& recipient, const std::string& text,
             std::string& errorText);

}  // namespace qw
