#pragma once

#include <string>
#include <string_view>

namespace qw {

// A text made safe inside HTML, as element content or as an attribute value in single
// or double quotes: "&", "<", ">", '"' and "'" become character references; every other
// byte (Windows-1252 letters included) stays as it is.
std::string HtmlEscape(std::string_view text);

}  // namespace qw
