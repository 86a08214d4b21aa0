#pragma once

#include <cstdint>
#include <string>

#include "platform/DateTime.h"
#include "platform/FormatSettings.h"

namespace qw {

// Small texts that several engines build alike.

// The currency sign as an HTML character reference without the closing ";": "&#" and the
// number of the first character of the currency symbol ("&#36" for "$"). A symbol in
// UTF-8 (as a UTF-8 locale gives it) is read as one character, so the Euro sign gives
// "&#8364"; any other symbol gives the value of its first byte (Windows-1252 "\x80"
// gives "&#128", which browsers read as the Euro sign too). Empty for an empty symbol.
std::string HtmlCharEntity(const TFormatSettings& fs = FormatSettings());

// The name of a navigation mode (0 post-paid credit ... 5 free of charge) in a language;
// empty for any other mode.
std::string NavigationModeName(int32_t navigationMode, int32_t language);

// One line of a customer's transfer log (Users.TransfersLog), written when a customer
// moves between sibling servers: "IDUser=7;Mittente=2;Destinatario=5;Data=<short
// date>;Ora=<long time>;" at the moment given.
std::string TransferLogLine(int32_t idUser, int32_t senderCode, int32_t receiverCode,
                            TDateTime when, const TFormatSettings& fs = FormatSettings());
std::string TransferLogLine(int32_t idUser, int32_t senderCode, int32_t receiverCode);

}  // namespace qw
