#pragma once

// The text an administrator pastes into a location's router to set it up.
//
// Script routers (DD-WRT, CoovaAP, OpenWRT) get one shell line that collects a few facts
// about the router, then downloads the set-up script made for the location and runs it:
//   [board=`...`;]cpuinfo=`...`;kversion=`...`;rm -f /tmp/setup.sh && wget "<endpoint>
//   ?nasid=..&...&board=$board&cpuinfo=$cpuinfo&kversion=$kversion" -O /tmp/setup.sh &&
//   chmod 755 /tmp/setup.sh && /tmp/setup.sh
// Every value of ours inside the quoted address is URL-encoded (letters and digits only
// stay) or checked first (IP3, the server address, the endpoint), so that no value can
// change what the shell runs. Mikrotik routers get the template Scripts/Mikrotik.txt with
// its placeholders filled, each value written inside the template's double quotes with
// "\", """, "$" and "?" escaped; lines end with CR. A value that cannot be written safely
// gives no text, and the reason says which.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/TimeZoneRule.h"

namespace qw {

// A location's values, in the order the locations manager passes them.
struct TRouterSetupInputs {
  bool LocalLan = true;
  bool SeparateLanWiFi = true;
  bool DefaultHotspotInterface = true;
  std::string IP3;
  std::string ServerLanAddress;
  std::string PublicServerAddress;
  std::string EthInterface;
  std::string SharedSecret;
  std::string HostsAllowed;
  std::string Description;
  std::string NASIdentifier;
  int32_t DeviceType = 0;
};

// What the text takes from the configuration and the machine.
struct TRouterSetupContext {
  bool LogURL = false;
  std::string ScriptEndpoint;  // RouterScriptURL
  std::string ScriptsFolder;
  TTimeZoneReading TimeZone;
  TDateTime At = 0;  // now: the year, and the daylight-saving period to give
  // ServerConfig's LogURL and RouterScriptURL (no endpoint without a configuration), the
  // scripts folder, this machine's time zone and the program clock's time.
  static TRouterSetupContext Current();
};

struct TRouterSetupScript {
  std::string Text;    // empty when refused
  std::string Reason;  // why Text is empty
};

// The set-up text for inputs.DeviceType; none for "RADIUS Generic" (set up by hand) and
// unknown kinds. Never throws.
TRouterSetupScript BuildRouterSetupScript(const TRouterSetupInputs& inputs);
TRouterSetupScript BuildRouterSetupScript(const TRouterSetupInputs& inputs,
                                          const TRouterSetupContext& context);

// The time-zone part for a router kind:
//  - DD-WRT: "TimeZone=" + hours east ("+01", "05" for five hours west, "+05.5",
//    "+05.75") URL-encoded + "&SummerTime=" + the code of the start and end months;
//  - CoovaAP, OpenWRT: "TimeZone=" + a POSIX rule ("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/
//    03:00:00"; "CET-5:30" without daylight saving) URL-encoded;
//  - Mikrotik: text with %TIMEZONE% ("+05:45"), %DSTDELTA% ("1:00"), %DSTSTART% and
//    %DSTEND% ("Mar/30/2025 02:00:00": the days and times of the daylight-saving period
//    that holds today or comes next) replaced, any letter case;
//  - any other kind: text unchanged.
// The first form reads this machine's zone (UTC when it cannot be read) and the time now.
std::string BuildRouterTimeZoneText(std::string_view text, int32_t routerKind);
std::string BuildRouterTimeZoneText(std::string_view text, int32_t routerKind,
                                    const TTimeZoneInformation& zone, TDateTime now);

// The name of the template of Mikrotik routers in the scripts folder.
inline constexpr const char* kMikrotikTemplate = "Mikrotik.txt";

}  // namespace qw
