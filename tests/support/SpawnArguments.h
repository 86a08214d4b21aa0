#pragma once

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace qw::test {

// This process's environment as NAME=value texts, with env's names replaced or added.
inline std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& env) {
  std::vector<std::string> texts;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (!env.count(s.substr(0, s.find('=')))) texts.push_back(s);
  }
  for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
  return texts;
}

// The texts as the exec and spawn calls take them: pointers ended by a null one. The texts
// must outlive the pointers.
inline std::vector<char*> NullEnded(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace qw::test
