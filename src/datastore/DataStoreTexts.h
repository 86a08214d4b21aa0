#pragma once

#include <string>
#include <string_view>

namespace qw {

// The texts of the language file that the data store logs, by id (Translate); TextWith
// replaces every placeholder (letter case ignored) by value.
std::string DataStoreText(int id);
std::string DataStoreTextWith(int id, std::string_view placeholder, std::string_view value);

}  // namespace qw

namespace qw {

// The index of the current user-interface language (0..5).
int DataStoreLanguageIndex();

}  // namespace qw
