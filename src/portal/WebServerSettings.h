#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "portal/HttpRequest.h"
#include "portal/MimeTypes.h"

namespace qw {

struct TWebServerConfig;

// Everything the web server is started with; FromConfig fills it from the settings.
struct TWebServerSettings {
  uint16_t Port = 80;
  std::string BindAddress = "0.0.0.0";
  std::string RootFolder;  // the web folder
  THttpLimits Limits;
  size_t MaxConnections = 512;
  size_t MaxConnectionsPerClient = 32;
  // Request bodies held by all connections together; never below one body of either
  // kind at its largest.
  size_t MaxBodiesTotal = 32 * 1024 * 1024;
  std::chrono::milliseconds RequestTimeout{60000};
  // A connection's first request must have sent its head this long after the connection.
  std::chrono::milliseconds FirstRequestTimeout{10000};
  // A body must have arrived BodyTimeout after its head, plus a second for every
  // MinBodyRate bytes (within RequestTimeout still).
  std::chrono::milliseconds BodyTimeout{10000};
  size_t MinBodyRate = 8192;
  std::chrono::milliseconds IdleTick{60000};
  // How long a connection thread without a connection waits for the next one.
  std::chrono::milliseconds ThreadLinger{10000};
  // Refusals within this long of the first are logged as one line and a count.
  std::chrono::milliseconds RefusalBurst{10000};
  std::chrono::milliseconds CgiTimeLimit{30000};
  size_t CgiMaxOutput = 4 * 1024 * 1024;
  std::string CgiUser = "nobody";
  std::string MimeTypesFile = kSystemMimeTypes;

  // The section's values; an empty root is the WebServer folder beside the program, an
  // empty or malformed bind address is every address. Process parameters 2 and 3, when
  // given, are the port and the bind address (see ApplyParameters).
  static TWebServerSettings FromConfig(const TWebServerConfig& config,
                                       const std::vector<std::string>& parameters = {});
  // Parameter 2 (1-based) is the port when it is at most 9 decimal digits (an empty one
  // is port 0); parameter 3 the bind address when it is a dotted-quad IPv4 address. Other
  // values leave what was there.
  void ApplyParameters(const std::vector<std::string>& parameters);
};

// A dotted-quad IPv4 address: four decimal octets of 1 to 3 digits, each below 256.
bool IsDottedQuad(std::string_view text);

}  // namespace qw
