#pragma once

#include <string>

#include "CommonQuaywise/ServerConfig.h"

namespace qw::test {

// Where a test's server configuration lives: its files in dataFolder, the portal's themes
// in themesFolder, on a shop PC named "SHOPPC", in the first language.
inline TServerConfig::Environment ShopEnvironment(const std::string& dataFolder,
                                                  const std::string& themesFolder) {
  TServerConfig::Environment env;
  env.dataFolder = dataFolder;
  env.themesFolder = themesFolder;
  env.computerName = [] { return std::string("SHOPPC"); };
  env.currentLanguage = [] { return 1; };
  return env;
}

}  // namespace qw::test
