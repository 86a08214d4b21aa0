#include "CommonQuaywise/RouterSetup.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/HostList.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerFolders.h"
#include "CommonQuaywise/UrlHelpers.h"
#include "platform/AsciiText.h"
#include "platform/FileRead.h"

namespace qw {

namespace {

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Encode(std::string_view value) {
  return URLEncode(value, false);
}

const char* Bit(bool flag) {
  return flag ? "1" : "0";
}

// Minutes as "H:MM" (hours not padded).
std::string HoursMinutes(int32_t minutes) {
  return std::to_string(minutes / 60) + ":" + ZeroPadInt(minutes % 60, 2);
}

// Seconds after midnight as "[-]HH:MM:SS".
std::string ClockTime(int32_t seconds) {
  std::string sign = seconds < 0 ? "-" : "";
  int32_t s = std::abs(seconds);
  return sign + ZeroPadInt(s / 3600, 2) + ":" + ZeroPadInt(s / 60 % 60, 2) + ":" +
         ZeroPadInt(s % 60, 2);
}

// Hours and minutes as hours with a decimal fraction: 30 minutes ".5", 45 ".75".
std::string DecimalHourFraction(int32_t minutes) {
  if (minutes == 0) return "";
  std::string digits = ZeroPadInt((minutes * 100 + 30) / 60, 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

int YearOf(TDateTime when) {
  return DecodeDateTime(when).year;
}

// DD-WRT's summer-time code from the months of the daylight start and end.
const char* SummerTimeCode(const TTimeZoneInformation& zone, int year) {
  if (!zone.HasDaylightSaving) return "1";
  int start = ChangeMonthWeek(zone.DaylightDate, year).Month;
  int end = ChangeMonthWeek(zone.StandardDate, year).Month;
  if (start == 4 && end == 10) return "2";
  if (start == 3 && end == 10) return "3";
  if (start == 10 && end == 3) return "4";
  if (start == 3 && end == 11) return "5";
  return "1";
}

std::string DdWrtTimeZone(const TTimeZoneInformation& zone, int year) {
  int32_t east = -zone.Bias;
  int32_t magnitude = std::abs(east);
  std::string hours = ZeroPadInt(magnitude / 60, 2) + DecimalHourFraction(magnitude % 60);
  if (east >= 0) hours = "+" + hours;
  return "TimeZone=" + Encode(hours) + "&SummerTime=" + SummerTimeCode(zone, year);
}

// A POSIX offset (hours west): "-1", "+5", "-5:30", "0".
std::string PosixOffset(int32_t westMinutes, bool plusForWest) {
  std::string sign = westMinutes < 0 ? "-" : westMinutes > 0 && plusForWest ? "+" : "";
  int32_t magnitude = std::abs(westMinutes);
  std::string text = sign + std::to_string(magnitude / 60);
  if (magnitude % 60 != 0) text += ":" + ZeroPadInt(magnitude % 60, 2);
  return text;
}

std::string PosixChange(const TZoneChange& change) {
  std::string text;
  switch (change.Form) {
    case TZoneChange::kMonthWeekDay:
      text = "M" + std::to_string(change.Month) + "." + std::to_string(change.Week) + "." +
             std::to_string(change.DayOfWeek);
      break;
    case TZoneChange::kDayNoLeap:
      text = "J" + std::to_string(change.Day);
      break;
    case TZoneChange::kDayOfYear:
      text = std::to_string(change.Day);
      break;
  }
  return text + "/" + ClockTime(change.Seconds);
}

std::string CoovaTimeZone(const TTimeZoneInformation& zone) {
  std::string rule = "CET" + PosixOffset(zone.Bias, true);
  if (zone.HasDaylightSaving)
    rule += "CEST" + PosixOffset(zone.Bias + zone.DaylightBias, false) + "," +
            PosixChange(zone.DaylightDate) + "," + PosixChange(zone.StandardDate);
  return "TimeZone=" + Encode(rule);
}

std::string MikrotikDate(const CivilDateTime& c) {
  return std::string(kMonthNames[c.month - 1]) + "/" + ZeroPadInt(c.day, 2) + "/" +
         std::to_string(c.year) + " " + ZeroPadInt(c.hour, 2) + ":" + ZeroPadInt(c.minute, 2) +
         ":" + ZeroPadInt(c.second, 2);
}

// The daylight-saving period that holds `when` or comes next, as local start and end.
std::pair<CivilDateTime, CivilDateTime> DaylightPeriod(const TTimeZoneInformation& zone,
                                                       TDateTime when) {
  int year = YearOf(when);
  std::pair<CivilDateTime, CivilDateTime> period;
  for (int y = year - 1; y <= year + 1; ++y) {
    CivilDateTime start = ChangeInYear(zone.DaylightDate, y);
    CivilDateTime end = ChangeInYear(zone.StandardDate, y);
    // A period that spans the new year (southern hemisphere) ends in the next one.
    if (EncodeDateTime(end) <= EncodeDateTime(start)) end = ChangeInYear(zone.StandardDate, y + 1);
    period = {start, end};
    if (EncodeDateTime(end) > when) break;
  }
  return period;
}

using Placeholders = std::vector<std::pair<std::string_view, std::string>>;

Placeholders MikrotikTimeZonePlaceholders(const TTimeZoneInformation& zone, TDateTime when) {
  int32_t east = -zone.Bias;
  int32_t magnitude = std::abs(east);
  std::string offset = std::string(east >= 0 ? "+" : "-") + ZeroPadInt(magnitude / 60, 2) + ":" +
                       ZeroPadInt(magnitude % 60, 2);
  if (!zone.HasDaylightSaving) {
    std::string noChange = "Jan/01/" + std::to_string(YearOf(when)) + " 00:00:00";
    return {{"%TIMEZONE%", offset},
            {"%DSTDELTA%", "0:00"},
            {"%DSTSTART%", noChange},
            {"%DSTEND%", noChange}};
  }
  auto [start, end] = DaylightPeriod(zone, when);
  return {{"%TIMEZONE%", offset},
          {"%DSTDELTA%", HoursMinutes(-zone.DaylightBias)},
          {"%DSTSTART%", MikrotikDate(start)},
          {"%DSTEND%", MikrotikDate(end)}};
}

// One pass over the text: a placeholder (any letter case) is replaced by its value, and a
// value is never searched again, so that a value holding a placeholder's name stays as it is.
std::string FillPlaceholders(std::string_view text, const Placeholders& values) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '%') {
      for (const auto& [name, value] : values) {
        if (ascii::EqualsIgnoreCase(text.substr(i, name.size()), name)) {
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Every line ends with CR alone, whatever the template's line ends.
std::string CrLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' ? '\r' : text[i];
  }
  return out;
}

bool IsIPv4Literal(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view lastLabel;
  for (size_t start = 0; start <= text.size();) {
    size_t dot = text.find('.', start);
    std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!ascii::IsAlnum(c) && c != '-') return false;
    }
    lastLabel = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.2.3.999" is a broken address, not a name.
  for (char c : lastLabel) {
    if (!ascii::IsDigit(c)) return true;
  }
  return false;
}

bool IsServerAddress(const std::string& text) {
  return IsIPv4Literal(text) || IsHostName(text);
}

// "https://" host [":" port] [path], where the path holds no character that a shell or a
// query would read: letters, digits, "-", ".", "_", "~", "/" and "%".
bool IsScriptEndpoint(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!ascii::EqualsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) return false;
  url.remove_prefix(kScheme.size());
  size_t hostEnd = url.find_first_of(":/");
  std::string host(url.substr(0, hostEnd));
  if (!IsServerAddress(host)) return false;
  url.remove_prefix(host.size());
  if (!url.empty() && url.front() == ':') {
    url.remove_prefix(1);
    size_t digits = 0;
    while (digits < url.size() && ascii::IsDigit(url[digits])) ++digits;
    auto port = ascii::ParseInt32(url.substr(0, digits));
    if (digits == 0 || digits > 5 || !port || *port < 1 || *port > 65535) return false;
    url.remove_prefix(digits);
  }
  if (url.empty()) return true;
  if (url.front() != '/') return false;
  for (char c : url) {
    if (!ascii::IsAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '/' && c != '%')
      return false;
  }
  return true;
}

// IP3 as a number from 0 to 255 in plain decimal; empty when it is not one.
std::string ThirdOctet(std::string_view text) {
  text = ascii::Trim(text);
  if (text.empty() || text.size() > 3) return {};
  for (char c : text) {
    if (!ascii::IsDigit(c)) return {};
  }
  int value = *ascii::ParseInt32(text);
  return value <= 255 ? std::to_string(value) : std::string();
}

// The value inside a RouterOS double-quoted string; false for a control character, which
// no quoting makes safe (a CR would end the command).
bool QuoteForRouterOs(std::string_view value, std::string& out) {
  out.clear();
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (c == '\\' || c == '"' || c == '$' || c == '?') out += '\\';
    out += c;
  }
  return true;
}

TRouterSetupScript Refused(std::string reason) {
  return {"", std::move(reason)};
}

std::string ServerAddressOf(const TRouterSetupInputs& in) {
  return std::string(ascii::Trim(in.LocalLan ? in.ServerLanAddress : in.PublicServerAddress));
}

// A remote router must reach this server from outside: a name of this machine itself (the
// look-up's fallback while neither the setting nor a look-up gave an address) would send it
// to itself.
bool NamesThisMachine(const std::string& server) {
  return ascii::EqualsIgnoreCase(server, kNoPublicAddress) || server.rfind("127.", 0) == 0 ||
         server.rfind("0.", 0) == 0;
}

// Why the server address cannot go into the text; empty when it can.
std::string ServerAddressRefusal(const TRouterSetupInputs& in, const std::string& server) {
  if (in.LocalLan)
    return IsServerAddress(server) ? "" : "the server's LAN address is not an IPv4 address";
  if (server.empty() || NamesThisMachine(server))
    return "the public address is not known: set PublicServerAddress (section Misc), or "
           "UsersWebServiceURL or PublicAddressPage to look it up";
  return IsServerAddress(server) ? "" : "PublicServerAddress is not an IPv4 address or a host name";
}

TRouterSetupScript ScriptRouterLine(const TRouterSetupInputs& in, const TRouterSetupContext& ctx,
                                    const TTimeZoneInformation& zone) {
  std::string endpoint(ascii::Trim(ctx.ScriptEndpoint));
  if (endpoint.empty()) return Refused("RouterScriptURL is not set");
  if (!IsScriptEndpoint(endpoint))
    return Refused("RouterScriptURL is not an https address of a host, a port and a path");
  std::string ip3 = ThirdOctet(in.IP3);
  if (ip3.empty()) return Refused("IP3 is not a number from 0 to 255");
  std::string server = ServerAddressOf(in);
  if (std::string why = ServerAddressRefusal(in, server); !why.empty()) return Refused(why);

  std::string line;
  if (in.DeviceType == kRouterDdWrt) line = "board=`nvram get DD_BOARD | tr '\\n\\t ' '_'`;";
  line += "cpuinfo=`cat /proc/cpuinfo | grep \"cpu\\|system\"  | tr '\\n\\t ' '_'`;";
  line += "kversion=`cat /proc/version | tr '\\n\\t ' '_'`;";
  // The old script goes first, so that a failed download never runs a stale one.
  line += "rm -f /tmp/setup.sh && wget \"" + endpoint + "?nasid=" + Encode(in.NASIdentifier);
  line += "&ip3=" + ip3;
  line += "&Routername=" + Encode(in.Description);
  line += "&ssid=" + Encode(in.Description);
  line += std::string("&defInt=") + Bit(in.DefaultHotspotInterface);
  line += std::string("&sepWiFiLan=") + Bit(in.SeparateLanWiFi);
  line += "&HostsAllowed=" + Encode(in.HostsAllowed);
  line += std::string("&LogUrl=") + Bit(ctx.LogURL);
  line += "&" + BuildRouterTimeZoneText("", in.DeviceType, zone, ctx.At);
  line += "&Server=" + server;
  line += "&dev=" + std::to_string(in.DeviceType);
  line += "&Secret=" + Encode(in.SharedSecret);
  line += "&hsinterface=" + Encode(in.EthInterface);
  line += "&board=$board&cpuinfo=$cpuinfo&kversion=$kversion\"";
  line += " -O /tmp/setup.sh && chmod 755 /tmp/setup.sh && /tmp/setup.sh";
  return {line, ""};
}

TRouterSetupScript MikrotikScript(const TRouterSetupInputs& in, const TRouterSetupContext& ctx,
                                  const TTimeZoneInformation& zone) {
  std::string server = ServerAddressOf(in);
  if (std::string why = ServerAddressRefusal(in, server); !why.empty()) return Refused(why);

  struct Field {
    const char* placeholder;
    const char* name;
    const std::string& value;
  };
  const Field fields[] = {{"%NASIDENTIFIER%", "NASIdentifier", in.NASIdentifier},
                          {"%SERVER%", "the server address", server},
                          {"%HOTSPOTINTERFACE%", "EthInterface", in.EthInterface},
                          {"%SHAREDSECRET%", "RadiusSharedSecret", in.SharedSecret}};
  Placeholders values;
  std::string quoted;
  for (const Field& f : fields) {
    if (!QuoteForRouterOs(f.value, quoted))
      return Refused(std::string(f.name) + " holds a control character");
    values.emplace_back(f.placeholder, quoted);
  }
  values.emplace_back("%LOGGING%", ctx.LogURL ? "true" : "false");
  values.emplace_back("%URLLOG%", in.LocalLan ? "true" : "false");

  // Checked whole: the host list would otherwise trim some control characters away.
  if (!QuoteForRouterOs(in.HostsAllowed, quoted))
    return Refused("HostsAllowed holds a control character");
  std::string walledGarden;
  for (const std::string& host : ParseHostList(in.HostsAllowed)) {
    QuoteForRouterOs(ascii::Trim(host), quoted);
    walledGarden += "add action=allow comment=\"Quaywise\" disabled=no dst-host=\"" + quoted +
                    "\" server=Quaywise\r";
  }
  values.emplace_back("%WALLEDGARDENURLS%", walledGarden);
  for (auto& placeholder : MikrotikTimeZonePlaceholders(zone, ctx.At))
    values.push_back(std::move(placeholder));

  std::string path = ctx.ScriptsFolder + "/" + kMikrotikTemplate;
  std::string text;
  try {
    text = ReadWholeFile(path);
  } catch (const std::exception& e) {
    return Refused(std::string("the Mikrotik template cannot be read: ") + e.what());
  }
  return {CrLineEnds(FillPlaceholders(text, values)), ""};
}

}  // namespace

TRouterSetupContext TRouterSetupContext::Current() {
  TRouterSetupContext context;
  if (TServerConfig* config = ServerConfig.TryGet()) {
    context.LogURL = config->LogURL;
    context.ScriptEndpoint = config->RouterScriptURL;
  }
  context.ScriptsFolder = GetScriptsFolder();
  context.TimeZone = GetSystemTimeZoneInformation();
  context.At = Now();
  return context;
}

TRouterSetupScript BuildRouterSetupScript(const TRouterSetupInputs& inputs) {
  try {
    return BuildRouterSetupScript(inputs, TRouterSetupContext::Current());
  } catch (const std::exception& e) {
    return Refused(e.what());
  }
}

TRouterSetupScript BuildRouterSetupScript(const TRouterSetupInputs& inputs,
                                          const TRouterSetupContext& context) {
  const int32_t kind = inputs.DeviceType;
  if (kind == kRouterRadiusGeneric)
    return Refused("a RADIUS Generic router is set up by hand: there is no set-up text");
  if (!IsScriptRouterType(kind) && kind != kRouterMikrotik)
    return Refused("unknown router type " + std::to_string(kind));
  if (!context.TimeZone.Zone)
    return Refused("the server's time zone cannot be read: " + context.TimeZone.Reason);
  try {
    if (kind == kRouterMikrotik) return MikrotikScript(inputs, context, *context.TimeZone.Zone);
    return ScriptRouterLine(inputs, context, *context.TimeZone.Zone);
  } catch (const std::exception& e) {
    return Refused(e.what());
  }
}

std::string BuildRouterTimeZoneText(std::string_view text, int32_t routerKind) {
  TTimeZoneReading reading = GetSystemTimeZoneInformation();
  return BuildRouterTimeZoneText(text, routerKind, reading.Zone.value_or(TTimeZoneInformation{}),
                                 Now());
}

std::string BuildRouterTimeZoneText(std::string_view text, int32_t routerKind,
                                    const TTimeZoneInformation& zone, TDateTime now) {
  switch (routerKind) {
    case kRouterDdWrt:
      return DdWrtTimeZone(zone, YearOf(now));
    case kRouterCoovaAP:
    case kRouterOpenWrt:
      return CoovaTimeZone(zone);
    case kRouterMikrotik:
      return FillPlaceholders(text, MikrotikTimeZonePlaceholders(zone, now));
    default:
      return std::string(text);
  }
}

}  // namespace qw
