#include "datastore/DataStoreTexts.h"

#include <cctype>

#include "CommonQuaywise/ErrorLog.h"

namespace qw {

std::string DataStoreText(int id) {
  return "Text " + std::to_string(id);
}

std::string DataStoreTextWith(int id, std::string_view placeholder, std::string_view value) {
  std::string text = DataStoreText(id);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string hay = lower(text), needle = lower(std::string(placeholder));
  if (needle.empty()) return text;
  std::string out;
  size_t from = 0, at;
  while ((at = hay.find(needle, from)) != std::string::npos) {
    out.append(text, from, at - from);
    out.append(value);
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

void LogQuietly(const std::string& text, int level) {
  try {
    LogServerError(text, level);
  } catch (...) {
  }
}

}  // namespace qw

namespace qw {

int DataStoreLanguageIndex() {
  return 0;
}

}  // namespace qw
