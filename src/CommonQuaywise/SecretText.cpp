#include "CommonQuaywise/SecretText.h"

#include "CommonQuaywise/SecretMask.h"

namespace qw {

std::string WithoutSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 5))
      out.replace(at, secret.size(), "*****");
  }
  return MaskSecrets(out);
}

}  // namespace qw
