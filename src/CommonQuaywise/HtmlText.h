#pragma once

#include <string>
#include <string_view>

namespace qw {

// Text made safe inside HTML, in element content and in quoted attribute values alike:
// & < > " ' become entities; every other byte stays as it is.
std::string EscapeHtml(std::string_view text);

}  // namespace qw
