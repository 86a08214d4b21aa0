#include "portal/WebServerSettings.h"

#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/ServerPorts.h"
#include "platform/AsciiText.h"

namespace qw {

namespace {

size_t Positive(int32_t value, size_t fallback) {
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

}  // namespace

bool IsDottedQuad(std::string_view text) {
  // ParseIPv4 forgives blanks around the address; an address to bind must have none.
  return !text.empty() && ascii::IsDigit(text.front()) && ascii::IsDigit(text.back()) &&
         ParseIPv4(text).has_value();
}

void TWebServerSettings::ApplyParameters(const std::vector<std::string>& parameters) {
  if (parameters.size() > 1) {
    const std::string& port = parameters[1];
    bool digits = port.size() <= 9 && port.find_first_not_of("0123456789") == std::string::npos;
    if (digits) Port = port.empty() ? 0 : static_cast<uint16_t>(std::stoul(port) & 0xFFFF);
  }
  if (parameters.size() > 2 && IsDottedQuad(parameters[2])) BindAddress = parameters[2];
}

TWebServerSettings TWebServerSettings::FromConfig(const TWebServerConfig& c,
                                                  const std::vector<std::string>& parameters) {
  TWebServerSettings s;
  s.Port = WebServerPortSetting(c.Port);
  s.BindAddress = IsDottedQuad(c.BindAddress) ? c.BindAddress : "0.0.0.0";
  s.RootFolder = c.RootFolder.empty() ? GetWebServerFolder() : c.RootFolder;
  s.Limits.maxRequestLine = Positive(c.MaxRequestLine, 8192);
  s.Limits.maxHeaderBytes = Positive(c.MaxHeaderBytes, 32768);
  s.Limits.maxPortalBody = Positive(c.MaxPortalBody, 65536);
  s.Limits.maxBody = Positive(c.MaxBody, 1048576);
  s.MaxConnections = Positive(c.MaxConnections, 512);
  s.MaxConnectionsPerClient = Positive(c.MaxConnectionsPerClient, 32);
  s.MaxBodiesTotal =
      std::max({Positive(c.MaxBodiesTotal, 33554432), s.Limits.maxBody, s.Limits.maxPortalBody});
  s.RequestTimeout = std::chrono::seconds(Positive(c.RequestTimeout, 60));
  s.FirstRequestTimeout = std::chrono::seconds(Positive(c.FirstRequestTimeout, 10));
  s.BodyTimeout = std::chrono::seconds(Positive(c.BodyTimeout, 10));
  s.MinBodyRate = Positive(c.MinBodyRate, 8192);
  s.IdleTick = std::chrono::seconds(Positive(c.IdleTick, 60));
  s.CgiTimeLimit = std::chrono::seconds(Positive(c.CgiTimeLimit, 30));
  s.CgiMaxOutput = Positive(c.CgiMaxOutput, 4194304);
  s.CgiUser = c.CgiUser;
  s.ApplyParameters(parameters);
  return s;
}

}  // namespace qw
