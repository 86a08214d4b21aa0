#include "datastore/DataStoreTexts.h"

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/Translator.h"

namespace qw {

std::string DataStoreText(int id) {
  return Translate(id);
}

std::string DataStoreTextWith(int id, std::string_view placeholder, std::string_view value) {
  return ReplaceAllStr(placeholder, value, Translate(id));
}

int DataStoreLanguageIndex() {
  return CurrentLanguage.load();
}

}  // namespace qw
