#include "portal/HostLoginTokens.h"

#include "CommonQuaywise/Md5.h"
#include "platform/AsciiText.h"
#include "platform/Random.h"

namespace qw {

const std::string& THostLoginTokens::Current(int32_t hostOctet, TDateTime now) {
  TToken& t = tokens_.at(static_cast<size_t>(hostOctet & 0xFF));
  // A microsecond's slack: day fractions do not add up exactly.
  constexpr double kSlack = 1e-11;
  if (t.Text.empty() || now - t.Created >= kLifetimeDays - kSlack || now < t.Created) {
    unsigned char bytes[16];
    RandomBytes(bytes, sizeof bytes);
    TMD5Context md5;
    md5.Update(std::to_string(now));
    md5.Update(bytes, sizeof bytes);
    t.Text = MD5DigestToHex(md5.Final());
    t.Created = now;
  }
  return t.Text;
}

bool THostLoginTokens::Matches(int32_t hostOctet, std::string_view token) const {
  const TToken& t = tokens_.at(static_cast<size_t>(hostOctet & 0xFF));
  return !t.Text.empty() && ascii::EqualsIgnoreCase(t.Text, token);
}

void THostLoginTokens::Clear(int32_t hostOctet) {
  tokens_.at(static_cast<size_t>(hostOctet & 0xFF)) = TToken{};
}

}  // namespace qw
