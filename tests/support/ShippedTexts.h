#pragma once

#include <cstdint>
#include <filesystem>

#include "CommonQuaywise/Translator.h"
#include "support/DataFolder.h"
#include "support/SourceDir.h"

namespace qw::test {

// The shipped texts copied into the data folder, as an install leaves them, and loaded in
// the language; false when they do not load.
inline bool LoadShippedTexts(const ScopedDataFolder& data, int32_t language) {
  std::filesystem::copy_file(SourceDir() + "/data/" + kLanguageFileName,
                             data.File(kLanguageFileName),
                             std::filesystem::copy_options::overwrite_existing);
  return LoadLanguage(language);
}

}  // namespace qw::test
