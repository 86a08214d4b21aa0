#include "aaa/RadiusOutsideLogin.h"

#include <stdexcept>

#include "aaa/RadiusPacket.h"

namespace qw {

using namespace radius;

bool SendRadiusLoginRequestTo(const std::string& host, uint16_t port, const std::string& secret,
                              const std::string& login, const std::string& password, int tries,
                              std::chrono::milliseconds perTry) {
  TRadiusSecret key(secret);
  TRadiusPacket request(kAccessRequest, &key);
  request.SetIdentifier(254);
  TRadiusAttribute a;
  if (request.AddAttribute(kUserName, a) != 0 || a.SetString(login) != 0)
    throw std::runtime_error("login not valid for a RADIUS request");
  if (request.AddAttribute(kUserPassword, a) != 0 || a.SetPassword(password) != 0)
    throw std::runtime_error("password not valid for a RADIUS request");
  if (request.AddAttribute(kNasIdentifier, a) != 0 || a.SetString("16480") != 0)
    throw std::runtime_error("NAS-Identifier not valid for a RADIUS request");
  request.AddMessageAuthenticator();
  request.SignRequest();
  auto answer = request.SendAndWait(host, port, tries, perTry);
  return answer && answer->GetCode() == kAccessAccept;
}

}  // namespace qw
