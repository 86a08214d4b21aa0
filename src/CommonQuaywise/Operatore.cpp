#include "CommonQuaywise/Operatore.h"

#include <algorithm>

#include "CommonQuaywise/ServerConfig.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

std::string_view UsableKey(std::string_view key) {
  return key.empty() ? kDefaultOperatorPasswordKey : key;
}

// Stored passwords are written in upper-case digits only; a lower-case one is not a digit.
int HexDigit(char c) {
  return ascii::IsLower(c) ? -1 : ascii::HexDigitValue(c);
}

// The pair as a hexadecimal number, reading digits until the first one that is not.
unsigned PairValue(char hi, char lo) {
  int h = HexDigit(hi);
  if (h < 0) return 0;
  int l = HexDigit(lo);
  return l < 0 ? static_cast<unsigned>(h) : static_cast<unsigned>(h * 16 + l);
}

constexpr int32_t kGroup2Rights[] = {1,  3,  4,  6,  8,  25,  29,  43,  57,  58,  60, 61,
                                     62, 63, 64, 65, 66, 67,  68,  69,  73,  74,  75, 76,
                                     79, 80, 82, 83, 84, 85,  86,  88,  89,  90,  91, 92,
                                     93, 94, 96, 97, 99, 102, 105, 106, 107, 108, 109};

}  // namespace

std::span<const int32_t> DefaultRightsOfGroup2() {
  return kGroup2Rights;
}

bool TOperatore::HasRight(int32_t operationCode) const {
  if (IDOperator == kAllRightsOperator) return true;
  return std::any_of(Operations.begin(), Operations.end(),
                     [&](const TCodiceOperazione& c) { return c.OperationCode == operationCode; });
}

std::string ScrambleString(std::string_view text, std::string_view key) {
  key = UsableKey(key);
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned b = static_cast<unsigned char>(text[i]);
    unsigned k = static_cast<unsigned char>(key[i % key.size()]);
    unsigned v = (b + k) % 256;
    ascii::AppendHexByte(out, static_cast<unsigned char>(v));
  }
  return out;
}

std::string UnscrambleString(std::string_view text, std::string_view key) {
  key = UsableKey(key);
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    unsigned v = PairValue(text[i], text[i + 1]);
    unsigned k = static_cast<unsigned char>(key[(i / 2) % key.size()]);
    out += static_cast<char>((v + 256 - k) % 256);
  }
  return out;
}

std::string OperatorPasswordKey() {
  if (TServerConfig* config = ServerConfig.TryGet(); config && !config->PasswordScrambleKey.empty())
    return config->PasswordScrambleKey;
  return std::string(kDefaultOperatorPasswordKey);
}

}  // namespace qw
