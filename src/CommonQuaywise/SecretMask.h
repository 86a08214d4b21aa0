#pragma once

#include <string>
#include <string_view>

namespace qw {

// Makes a name=value text fit for a log or a trace: the value of every line whose name
// contains "password" (any case) becomes "*****", and file payloads ("FileData",
// "ImageData") become "[n bytes]". Line ends and every other line are kept as they are.
std::string MaskSecrets(std::string_view text);

}  // namespace qw
