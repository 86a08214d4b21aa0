#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qw {

// A text from an outside service (an error, a fault) made fit for the log: every
// occurrence of one of the secrets (passwords we sent it) becomes "*****", then
// MaskSecrets treats its name=value lines. Empty secrets are skipped.
std::string WithoutSecrets(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace qw
