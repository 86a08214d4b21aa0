#pragma once

#include <string>
#include <string_view>

namespace qw {

// The texts of the language file that the data store logs, by id; TextWith replaces
// every placeholder (letter case ignored) by value.
std::string DataStoreText(int id);
std::string DataStoreTextWith(int id, std::string_view placeholder, std::string_view value);

// Logs at a level and never raises (a log that cannot be written has nowhere to go).
void LogQuietly(const std::string& text, int level = 0);

}  // namespace qw

namespace qw {

// The index of the current user-interface language (0..5).
int DataStoreLanguageIndex();

}  // namespace qw
