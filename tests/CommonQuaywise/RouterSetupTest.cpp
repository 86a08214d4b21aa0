// The router set-up text: the shell line of the script routers (run for real in busybox sh
// with stub wget, chmod and nvram), the Mikrotik script, the time-zone texts of the five
// zones from the system's zone files, and the refusals.
#include "CommonQuaywise/RouterSetup.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/UrlHelpers.h"
#include "platform/FileRead.h"
#include "platform/Process.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"

namespace qw {
namespace {

namespace fs = std::filesystem;

const std::string kZoneinfo = "/usr/share/zoneinfo";
const std::string kEndpoint = "https://setup.example/wrtcfg.asp";

#define REQUIRE_ZONEINFO()                     \
  if (!fs::exists(kZoneinfo + "/Europe/Rome")) \
  GTEST_SKIP() << "no zone files in " << kZoneinfo << " (Debian package tzdata)"

TDateTime At(int year, int month, int day) {
  return EncodeDateTime({year, month, day, 12, 0, 0});
}

TTimeZoneInformation ZoneNamed(const std::string& name) {
  TTimeZoneReading reading = ReadTimeZone(name, "/nonexistent", kZoneinfo);
  EXPECT_TRUE(reading.Zone) << name << ": " << reading.Reason;
  return reading.Zone.value_or(TTimeZoneInformation{});
}

TRouterSetupContext Context(const std::string& zone = "Europe/Rome",
                            TDateTime at = At(2025, 7, 1)) {
  TRouterSetupContext c;
  c.ScriptEndpoint = kEndpoint;
  c.ScriptsFolder = test::SourceDir() + "/data/Scripts";
  c.TimeZone = ReadTimeZone(zone, "/nonexistent", kZoneinfo);
  c.At = at;
  return c;
}

TRouterSetupInputs Inputs(int32_t kind = 1) {
  TRouterSetupInputs in;
  in.LocalLan = false;
  in.IP3 = "60";
  in.ServerLanAddress = "192.168.1.10";
  in.PublicServerAddress = "203.0.113.9";
  in.EthInterface = "wlan0";
  in.SharedSecret = "s3cret";
  in.HostsAllowed = "paypal.com www.paypal.com";
  in.Description = "Beach bar";
  in.NASIdentifier = "beach-nas";
  in.DeviceType = kind;
  return in;
}

// The address between the quotes after "wget ".
std::string WgetUrl(const std::string& line) {
  size_t start = line.find("wget \"");
  if (start == std::string::npos) return {};
  start += 6;
  return line.substr(start, line.find('"', start) - start);
}

// The decoded query of a URL up to the router's own facts, in order.
std::vector<std::pair<std::string, std::string>> QueryOf(std::string url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  url = url.substr(url.find('?') + 1);
  url = url.substr(0, url.find("&board="));
  std::stringstream ss(url);
  for (std::string piece; std::getline(ss, piece, '&');) {
    size_t eq = piece.find('=');
    pairs.emplace_back(piece.substr(0, eq), UrlDecode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::string Value(const std::vector<std::pair<std::string, std::string>>& query,
                  const std::string& key) {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return "(missing)";
}

TEST(RouterSetup, TheScriptRouterLine) {
  REQUIRE_ZONEINFO();
  TRouterSetupScript s = BuildRouterSetupScript(Inputs(1), Context());
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(
      s.Text,
      R"X(cpuinfo=`cat /proc/cpuinfo | grep "cpu\|system"  | tr '\n\t ' '_'`;)X"
      R"X(kversion=`cat /proc/version | tr '\n\t ' '_'`;)X"
      R"X(rm -f /tmp/setup.sh && wget "https://setup.example/wrtcfg.asp?nasid=beach%2Dnas)X"
      R"X(&ip3=60&Routername=Beach%20bar&ssid=Beach%20bar&defInt=1&sepWiFiLan=1)X"
      R"X(&HostsAllowed=paypal%2Ecom%20www%2Epaypal%2Ecom&LogUrl=0)X"
      R"X(&TimeZone=CET%2D1CEST%2D2%2CM3%2E5%2E0%2F02%3A00%3A00%2CM10%2E5%2E0%2F03%3A00%3A00)X"
      R"X(&Server=203.0.113.9&dev=1&Secret=s3cret&hsinterface=wlan0)X"
      R"X(&board=$board&cpuinfo=$cpuinfo&kversion=$kversion" -O /tmp/setup.sh && )X"
      R"X(chmod 755 /tmp/setup.sh && /tmp/setup.sh)X");

  // DD-WRT asks for its board first; OpenWRT has the CoovaAP form.
  TRouterSetupScript ddwrt = BuildRouterSetupScript(Inputs(0), Context());
  EXPECT_EQ(ddwrt.Text.rfind("board=`nvram get DD_BOARD | tr '\\n\\t ' '_'`;cpuinfo=`", 0), 0u)
      << ddwrt.Text;
  auto query = QueryOf(WgetUrl(ddwrt.Text));
  EXPECT_EQ(Value(query, "TimeZone"), "+01");
  EXPECT_EQ(Value(query, "SummerTime"), "3");
  EXPECT_EQ(Value(query, "dev"), "0");
  TRouterSetupScript openwrt = BuildRouterSetupScript(Inputs(4), Context());
  EXPECT_EQ(openwrt.Text.rfind("cpuinfo=`", 0), 0u);
  EXPECT_EQ(Value(QueryOf(WgetUrl(openwrt.Text)), "dev"), "4");
}

TEST(RouterSetup, TheQueryCarriesTheInputs) {
  REQUIRE_ZONEINFO();
  TRouterSetupInputs in = Inputs(1);
  in.SeparateLanWiFi = false;
  in.DefaultHotspotInterface = true;
  in.IP3 = " 007 ";
  in.Description = "Caff\xE8 & Co = 100% a+b";
  in.SharedSecret = "s e&c=r%et";
  TRouterSetupContext ctx = Context();
  ctx.LogURL = true;
  auto query = QueryOf(WgetUrl(BuildRouterSetupScript(in, ctx).Text));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"nasid", "beach-nas"},
      {"ip3", "7"},
      {"Routername", in.Description},
      {"ssid", in.Description},
      {"defInt", "1"},
      {"sepWiFiLan", "0"},
      {"HostsAllowed", "paypal.com www.paypal.com"},
      {"LogUrl", "1"},
      {"TimeZone", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"},
      {"Server", "203.0.113.9"},
      {"dev", "1"},
      {"Secret", "s e&c=r%et"},
      {"hsinterface", "wlan0"},
  };
  EXPECT_EQ(query, expected);

  // On the server's LAN the router reaches the LAN address; the public one is not used.
  in.LocalLan = true;
  in.PublicServerAddress = "$(reboot)";
  EXPECT_EQ(Value(QueryOf(WgetUrl(BuildRouterSetupScript(in, ctx).Text)), "Server"),
            "192.168.1.10");
}

TEST(RouterSetup, KindsWithoutText) {
  for (int32_t kind : {3, 5, -1, 99}) {
    TRouterSetupScript s = BuildRouterSetupScript(Inputs(kind), Context());
    EXPECT_EQ(s.Text, "") << kind;
    EXPECT_NE(s.Reason, "") << kind;
  }
  EXPECT_NE(BuildRouterSetupScript(Inputs(3), Context()).Reason.find("RADIUS Generic"),
            std::string::npos);
}

// Values the line cannot carry encoded are checked; one that fails gives no text at all.
TEST(RouterSetup, UncheckedValuesGiveNoText) {
  REQUIRE_ZONEINFO();
  const char* hostile[] = {"\";touch /tmp/P;\"", "`touch /tmp/P`", "$(touch /tmp/P)",
                           "10.0.0.1\ntouch /tmp/P"};
  struct Case {
    const char* what;
    std::string ip3;
    std::string server;
    std::string endpoint;
    const char* reason;  // a part of it
  };
  std::vector<Case> cases;
  for (std::string ip3 : {"256", "-1", "5a", "", "1 0", "1000", "+5", "0x1"})
    cases.push_back({"IP3", ip3, "203.0.113.9", kEndpoint, "IP3"});
  for (std::string server :
       std::vector<std::string>{"1.2.3.999", "a b", "-bad.example", "bad-.example", "a..b",
                                "10.0.0.1/24", "host_name", std::string(64, 'a') + ".example"})
    cases.push_back({"server", "60", server, kEndpoint, "PublicServerAddress"});
  for (std::string endpoint :
       {"http://setup.example/wrtcfg.asp", "https://setup.example/wrtcfg.asp?x=1",
        "https://setup.example/wrt cfg.asp", "https://setup.example/\"$(x)\"",
        "https://user@setup.example/", "https://setup.example:0/", "https://setup.example:65536/",
        "https://setup.example#x", "ftp://setup.example/"})
    cases.push_back({"endpoint", "60", "203.0.113.9", endpoint, "RouterScriptURL"});
  for (const char* h : hostile) {
    cases.push_back({"IP3", h, "203.0.113.9", kEndpoint, "IP3"});
    cases.push_back({"server", "60", h, kEndpoint, "PublicServerAddress"});
    cases.push_back({"endpoint", "60", "203.0.113.9", kEndpoint + h, "RouterScriptURL"});
  }
  cases.push_back({"no endpoint", "60", "203.0.113.9", "", "RouterScriptURL is not set"});
  // A remote router given this machine's own name would look for the server at home.
  for (std::string server : {"", "localhost", "LocalHost", "127.0.0.1", "0.0.0.0"})
    cases.push_back({"no public address", "60", server, kEndpoint, "set PublicServerAddress"});

  for (const Case& c : cases) {
    TRouterSetupInputs in = Inputs(0);
    in.IP3 = c.ip3;
    in.PublicServerAddress = c.server;
    TRouterSetupContext ctx = Context();
    ctx.ScriptEndpoint = c.endpoint;
    TRouterSetupScript s = BuildRouterSetupScript(in, ctx);
    EXPECT_EQ(s.Text, "") << c.what << " [" << c.ip3 << "|" << c.server << "|" << c.endpoint << "]";
    EXPECT_NE(s.Reason.find(c.reason), std::string::npos) << c.what << ": " << s.Reason;
  }

  // What passes: the whole octet range, names and addresses, ports and paths.
  for (std::string ip3 : {"0", "255", "60"}) {
    TRouterSetupInputs in = Inputs(0);
    in.IP3 = ip3;
    EXPECT_NE(BuildRouterSetupScript(in, Context()).Text, "") << ip3;
  }
  for (std::string server : {"10.0.0.1", "hotspot.example.com", "a-1.b2"}) {
    TRouterSetupInputs in = Inputs(0);
    in.PublicServerAddress = server;
    EXPECT_NE(BuildRouterSetupScript(in, Context()).Text, "") << server;
  }
  for (std::string endpoint : {"https://setup.example", "https://10.0.0.5:8443/cfg/wrtcfg.asp",
                               "HTTPS://setup.example/a_b/c~d/%7E/wrtcfg.asp"}) {
    TRouterSetupContext ctx = Context();
    ctx.ScriptEndpoint = endpoint;
    EXPECT_EQ(WgetUrl(BuildRouterSetupScript(Inputs(0), ctx).Text).rfind(endpoint + "?nasid=", 0),
              0u)
        << endpoint;
  }
}

TEST(RouterSetup, AnUnreadableZoneGivesNoText) {
  TRouterSetupContext ctx = Context();
  ctx.TimeZone = ReadTimeZone("Nowhere/City", "/nonexistent", kZoneinfo);
  TRouterSetupScript s = BuildRouterSetupScript(Inputs(1), ctx);
  EXPECT_EQ(s.Text, "");
  EXPECT_NE(s.Reason.find("time zone"), std::string::npos) << s.Reason;
}

// The time-zone texts of each kind, from the system's zone files.
TEST(RouterSetup, TimeZoneTexts) {
  REQUIRE_ZONEINFO();
  const std::string mikrotik = "%TIMEZONE% %DstDelta% %DSTSTART% %dstend%";
  struct Case {
    const char* zone;
    TDateTime at;
    const char* ddwrt;  // decoded TimeZone value, then the summer-time code
    const char* summer;
    const char* coova;  // decoded
    const char* mikrotik;
  } cases[] = {
      {"Europe/Rome", At(2025, 7, 1), "+01", "3", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00",
       "+01:00 1:00 Mar/30/2025 02:00:00 Oct/26/2025 03:00:00"},
      // After the period of this year: next year's.
      {"Europe/Rome", At(2025, 12, 1), "+01", "3", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00",
       "+01:00 1:00 Mar/29/2026 02:00:00 Oct/25/2026 03:00:00"},
      {"America/New_York", At(2025, 7, 1), "05", "5", "CET+5CEST4,M3.2.0/02:00:00,M11.1.0/02:00:00",
       "-05:00 1:00 Mar/09/2025 02:00:00 Nov/02/2025 02:00:00"},
      {"Asia/Kolkata", At(2025, 7, 1), "+05.5", "1", "CET-5:30",
       "+05:30 0:00 Jan/01/2025 00:00:00 Jan/01/2025 00:00:00"},
      {"Asia/Kathmandu", At(2025, 7, 1), "+05.75", "1", "CET-5:45",
       "+05:45 0:00 Jan/01/2025 00:00:00 Jan/01/2025 00:00:00"},
      // Southern summer: the period spans the new year.
      {"Australia/Sydney", At(2025, 7, 1), "+10", "1",
       "CET-10CEST-11,M10.1.0/02:00:00,M4.1.0/03:00:00",
       "+10:00 1:00 Oct/05/2025 02:00:00 Apr/05/2026 03:00:00"},
      {"Australia/Sydney", At(2025, 2, 1), "+10", "1",
       "CET-10CEST-11,M10.1.0/02:00:00,M4.1.0/03:00:00",
       "+10:00 1:00 Oct/06/2024 02:00:00 Apr/06/2025 03:00:00"},
      {"America/St_Johns", At(2025, 7, 1), "03.5", "5",
       "CET+3:30CEST2:30,M3.2.0/02:00:00,M11.1.0/02:00:00",
       "-03:30 1:00 Mar/09/2025 02:00:00 Nov/02/2025 02:00:00"},
      {"Australia/Lord_Howe", At(2025, 7, 1), "+10.5", "1",
       "CET-10:30CEST-11,M10.1.0/02:00:00,M4.1.0/02:00:00",
       "+10:30 0:30 Oct/05/2025 02:00:00 Apr/05/2026 02:00:00"},
      {"Etc/UTC", At(2025, 7, 1), "+00", "1", "CET0",
       "+00:00 0:00 Jan/01/2025 00:00:00 Jan/01/2025 00:00:00"},
  };
  for (const auto& c : cases) {
    TTimeZoneInformation zone = ZoneNamed(c.zone);
    std::string dd = BuildRouterTimeZoneText("", 0, zone, c.at);
    EXPECT_EQ(dd, "TimeZone=" + URLEncode(c.ddwrt, false) + "&SummerTime=" + c.summer) << c.zone;
    for (int32_t kind : {1, 4}) {
      std::string coova = BuildRouterTimeZoneText("", kind, zone, c.at);
      ASSERT_EQ(coova.rfind("TimeZone=", 0), 0u) << coova;
      EXPECT_EQ(coova.find_first_not_of(
                    "TimeZone=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
                std::string::npos)
          << coova;
      EXPECT_EQ(UrlDecode(coova.substr(9)), c.coova) << c.zone;
    }
    EXPECT_EQ(BuildRouterTimeZoneText(mikrotik, 2, zone, c.at), c.mikrotik) << c.zone;
    EXPECT_EQ(BuildRouterTimeZoneText(mikrotik, 3, zone, c.at), mikrotik) << c.zone;
  }
}

TEST(RouterSetup, TimeZoneTextOfThisMachine) {
  REQUIRE_ZONEINFO();
  test::ScopedTimeZone tz("Asia/Kathmandu");
  EXPECT_EQ(BuildRouterTimeZoneText("", 0), "TimeZone=%2B05%2E75&SummerTime=1");
  test::ScopedTimeZone posix("IST-5:30");
  EXPECT_EQ(BuildRouterTimeZoneText("%TIMEZONE%", 2), "+05:30");
}

// The double-quoted strings of a RouterOS text, decoded. Inside one, an unescaped "$" or
// "?" or a line end fails the test, and so does a string left open.
std::vector<std::string> RouterOsStrings(const std::string& text) {
  std::vector<std::string> strings;
  bool inside = false;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inside) {
      if (c == '"') inside = true, current.clear();
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      current += text[++i];
    } else if (c == '"') {
      inside = false;
      strings.push_back(current);
    } else {
      EXPECT_TRUE(c != '$' && c != '?' && c != '\r' && c != '\n')
          << "unescaped character " << int(c) << " in \"" << current << "\"";
      current += c;
    }
  }
  EXPECT_FALSE(inside) << "a string is left open";
  return strings;
}

bool Holds(const std::vector<std::string>& strings, const std::string& value) {
  return std::find(strings.begin(), strings.end(), value) != strings.end();
}

TEST(RouterSetup, TheMikrotikScript) {
  REQUIRE_ZONEINFO();
  test::TempDir dir;
  test::WriteFile(dir / "Mikrotik.txt",
                  "name=\"%NasIdentifier%\" srv=\"%SERVER%\" if=\"%HOTSPOTINTERFACE%\"\r\n"
                  "secret=\"%SHAREDSECRET%\" log=\"%LOGGING%\" lan=\"%URLLOG%\"\n"
                  "/ip hotspot walled-garden\n"
                  "%WALLEDGARDENURLS%"
                  "tz=\"%TIMEZONE%\" d=\"%DSTDELTA%\" s=\"%DSTSTART%\" e=\"%DSTEND%\" %OTHER%\n");
  TRouterSetupInputs in = Inputs(2);
  in.NASIdentifier = "%SERVER%";  // a value is never searched for placeholders
  in.HostsAllowed = "Paypal.com, http://www.paypal.com  *.paypalobjects.com";
  TRouterSetupContext ctx = Context();
  ctx.ScriptsFolder = dir.Path();
  ctx.LogURL = true;
  TRouterSetupScript s = BuildRouterSetupScript(in, ctx);
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Text,
            "name=\"%SERVER%\" srv=\"203.0.113.9\" if=\"wlan0\"\r"
            "secret=\"s3cret\" log=\"true\" lan=\"false\"\r"
            "/ip hotspot walled-garden\r"
            "add action=allow comment=\"Quaywise\" disabled=no dst-host=\"paypal.com\" "
            "server=Quaywise\r"
            "add action=allow comment=\"Quaywise\" disabled=no dst-host=\"www.paypal.com\" "
            "server=Quaywise\r"
            "add action=allow comment=\"Quaywise\" disabled=no dst-host=\"*.paypalobjects.com\" "
            "server=Quaywise\r"
            "tz=\"+01:00\" d=\"1:00\" s=\"Mar/30/2025 02:00:00\" e=\"Oct/26/2025 03:00:00\" "
            "%OTHER%\r");

  // On the server's LAN: its LAN address, and the LAN flag.
  in.LocalLan = true;
  ctx.LogURL = false;
  s = BuildRouterSetupScript(in, ctx);
  EXPECT_NE(s.Text.find("srv=\"192.168.1.10\""), std::string::npos) << s.Text;
  EXPECT_NE(s.Text.find("log=\"false\" lan=\"true\""), std::string::npos) << s.Text;

  // No template, no text.
  ctx.ScriptsFolder = dir / "missing";
  s = BuildRouterSetupScript(in, ctx);
  EXPECT_EQ(s.Text, "");
  EXPECT_NE(s.Reason.find(dir / "missing/Mikrotik.txt"), std::string::npos) << s.Reason;
}

TEST(RouterSetup, MikrotikValuesStayInsideTheirQuotes) {
  REQUIRE_ZONEINFO();
  const std::string nasty = "a\"b$c?d\\e$(x)[:put y]\"";
  TRouterSetupInputs in = Inputs(2);
  in.NASIdentifier = nasty;
  in.EthInterface = "\\\"; /system reset-configuration; \\\"";
  in.SharedSecret = "$secret?";
  in.HostsAllowed = "a\"b$c?.example,\\\\x";
  TRouterSetupScript s = BuildRouterSetupScript(in, Context());
  ASSERT_NE(s.Text, "") << s.Reason;
  EXPECT_EQ(s.Text.find('\n'), std::string::npos);
  for (char c : s.Text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\r');
  std::vector<std::string> strings = RouterOsStrings(s.Text);
  EXPECT_TRUE(Holds(strings, nasty));
  EXPECT_TRUE(Holds(strings, in.EthInterface));
  EXPECT_TRUE(Holds(strings, "$secret?"));
  EXPECT_TRUE(Holds(strings, "a\"b$c?.example"));
  EXPECT_TRUE(Holds(strings, "\\\\x"));
  EXPECT_TRUE(Holds(strings, "203.0.113.9"));

  // A control character ends a RouterOS command whatever the quotes: no text.
  struct Case {
    std::string TRouterSetupInputs::*field;
    const char* name;
  } fields[] = {{&TRouterSetupInputs::NASIdentifier, "NASIdentifier"},
                {&TRouterSetupInputs::EthInterface, "EthInterface"},
                {&TRouterSetupInputs::SharedSecret, "RadiusSharedSecret"},
                {&TRouterSetupInputs::HostsAllowed, "HostsAllowed"}};
  for (const auto& f : fields) {
    for (std::string bad : std::vector<std::string>{"x\r/system reset-configuration", "x\n",
                                                    std::string("x\0y", 3), "x\x1b[2J", "x\x7f"}) {
      TRouterSetupInputs b = Inputs(2);
      b.*f.field = bad;
      TRouterSetupScript r = BuildRouterSetupScript(b, Context());
      EXPECT_EQ(r.Text, "") << f.name;
      EXPECT_EQ(r.Reason, std::string(f.name) + " holds a control character");
    }
  }
  TRouterSetupInputs b = Inputs(2);
  b.PublicServerAddress = "x\" ; /system reset-configuration";
  EXPECT_EQ(BuildRouterSetupScript(b, Context()).Text, "");
}

// The shipped template writes every placeholder but the walled garden's inside quotes.
TEST(RouterSetup, TheShippedMikrotikTemplate) {
  REQUIRE_ZONEINFO();
  std::string text = ReadWholeFile(test::SourceDir() + "/data/Scripts/Mikrotik.txt");
  const std::vector<std::string> names = {
      "NASIDENTIFIER", "SERVER",   "HOTSPOTINTERFACE", "SHAREDSECRET", "LOGGING",         "URLLOG",
      "TIMEZONE",      "DSTDELTA", "DSTSTART",         "DSTEND",       "WALLEDGARDENURLS"};
  std::map<std::string, int> seen;
  std::regex placeholder("%([A-Za-z]+)%");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
       it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    ASSERT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name;
    ++seen[name];
    size_t at = static_cast<size_t>(it->position());
    size_t end = at + it->length();
    if (name == "WALLEDGARDENURLS") {
      EXPECT_TRUE(at > 0 && text[at - 1] == '\n' && text[end] == '\n');
    } else {
      EXPECT_TRUE(at > 0 && text[at - 1] == '"' && text[end] == '"') << name;
    }
  }
  for (const std::string& name : names) EXPECT_GT(seen[name], 0) << name;

  TRouterSetupScript s = BuildRouterSetupScript(Inputs(2), Context());
  ASSERT_NE(s.Text, "") << s.Reason;
  EXPECT_EQ(s.Text.find('\n'), std::string::npos);
  EXPECT_EQ(s.Text.back(), '\r');
  EXPECT_FALSE(std::regex_search(s.Text, placeholder)) << s.Text;
  std::vector<std::string> strings = RouterOsStrings(s.Text);
  for (const char* value : {"beach-nas", "203.0.113.9", "wlan0", "s3cret", "paypal.com",
                            "www.paypal.com", "+01:00", "Mar/30/2025 02:00:00"})
    EXPECT_TRUE(Holds(strings, value)) << value;
}

// A unique folder outside /tmp, which the shell runs see as an empty folder of their own.
class ShellFolder {
 public:
  ShellFolder() {
    std::string tmpl = "/var/tmp/qw-router-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ShellFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class RouterShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    for (const char* tool : {"busybox", "unshare"})
      if (!FindExecutable(tool)) GTEST_SKIP() << tool << " is missing (scripts/deps.sh)";
    REQUIRE_ZONEINFO();
    fs::create_directories(dir_ / "bin");
    // wget keeps its arguments and writes a set-up script that leaves a mark; a "fail" file
    // makes it fail instead. chmod keeps its arguments and does its work; nvram names a board.
    Stub("wget", "printf '%s\\0' \"$@\" > " + dir_ / "wget.args" + "\n" + "[ -e " + dir_ / "fail" +
                     " ] && exit 1\n" +
                     "out=; while [ $# -gt 0 ]; do [ \"$1\" = -O ] && out=$2; shift; done\n" +
                     "printf '#!/bin/sh\\ntouch " + dir_ / "ran" + "\\n' > \"$out\"\n");
    Stub("chmod", "echo \"$@\" > " + dir_ / "chmod.args" + "\nexec /bin/chmod \"$@\"\n");
    Stub("nvram", "echo test-board\n");
    test::WriteFile(dir_ / "stale.sh", "#!/bin/sh\ntouch " + dir_ / "stale" + "\n");
  }

  void Stub(const std::string& name, const std::string& body) {
    std::string path = dir_ / ("bin/" + name);
    test::WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }

  // Runs the line in busybox sh with /tmp a fresh folder of its own (holding a stale
  // /tmp/setup.sh when asked) and the stubs first on PATH.
  void RunLine(const std::string& line, bool staleScript = false) {
    std::string script = "mount -t tmpfs qwtmp /tmp";
    if (staleScript)
      script += " && cp " + dir_ / "stale.sh" + " /tmp/setup.sh && /bin/chmod 755 /tmp/setup.sh";
    script += " && busybox sh -c \"$1\"";
    ProcessOptions options;
    options.environment["PATH"] = dir_ / "bin" + ":/usr/bin:/bin";
    ProcessResult r = RunProcess({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                  "/bin/sh", "-c", script, "sh", line},
                                 options);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_TRUE(r.exited) << r.output;
  }

  std::vector<std::string> WgetArgs() const {
    std::vector<std::string> args;
    std::string all = test::ReadFile(dir_ / "wget.args");
    for (size_t at = 0, nul; (nul = all.find('\0', at)) != std::string::npos; at = nul + 1)
      args.push_back(all.substr(at, nul - at));
    return args;
  }

  ShellFolder dir_;
};

TEST_F(RouterShellTest, NoInputRunsACommand) {
  const std::string mark = dir_ / "P";
  const std::vector<std::string> payloads = {
      "\";touch " + mark + ";\"",  "`touch " + mark + "`",      "$(touch " + mark + ")",
      "x\ntouch " + mark + "\n",   "';touch " + mark + ";'",    "\\\";touch " + mark + ";\\\"",
      "${PATH}$((1+1))!x&y=z%41#", "\r\ntouch " + mark + "\r\n"};
  for (int32_t kind : {0, 1}) {
    for (const std::string& p : payloads) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ": " + p);
      fs::remove(dir_ / "ran");
      fs::remove(dir_ / "wget.args");
      TRouterSetupInputs in = Inputs(kind);
      in.LocalLan = true;
      in.PublicServerAddress = p;  // not used on the LAN
      in.NASIdentifier = p;
      in.Description = p;
      in.HostsAllowed = p;
      in.SharedSecret = p;
      in.EthInterface = p;
      TRouterSetupScript s = BuildRouterSetupScript(in, Context());
      ASSERT_NE(s.Text, "") << s.Reason;
      RunLine(s.Text);
      EXPECT_FALSE(fs::exists(mark));
      EXPECT_TRUE(fs::exists(dir_ / "ran")) << "the downloaded script did not run";

      std::vector<std::string> args = WgetArgs();
      ASSERT_EQ(args.size(), 3u);
      EXPECT_EQ(args[1], "-O");
      EXPECT_EQ(args[2], "/tmp/setup.sh");
      auto query = QueryOf(args[0]);
      EXPECT_EQ(args[0].rfind(kEndpoint + "?nasid=", 0), 0u);
      for (const char* key :
           {"nasid", "Routername", "ssid", "HostsAllowed", "Secret", "hsinterface"})
        EXPECT_EQ(Value(query, key), p) << key;
      EXPECT_EQ(Value(query, "Server"), "192.168.1.10");
      EXPECT_EQ(Value(query, "ip3"), "60");
      // The router's own facts follow ours (the stub's line end becomes "_").
      EXPECT_NE(args[0].find(kind == 0 ? "&board=test-board_&cpuinfo=" : "&board=&cpuinfo="),
                std::string::npos);
      EXPECT_EQ(test::ReadFile(dir_ / "chmod.args"), "755 /tmp/setup.sh\n");
    }
  }
}

TEST_F(RouterShellTest, AFailedDownloadRunsNoStaleScript) {
  test::WriteFile(dir_ / "fail", "");
  RunLine(BuildRouterSetupScript(Inputs(1), Context()).Text, true);
  EXPECT_TRUE(fs::exists(dir_ / "wget.args"));
  EXPECT_FALSE(fs::exists(dir_ / "stale"));
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  EXPECT_FALSE(fs::exists(dir_ / "chmod.args"));

  // The same stale script is replaced by the download when it succeeds.
  fs::remove(dir_ / "fail");
  RunLine(BuildRouterSetupScript(Inputs(1), Context()).Text, true);
  EXPECT_FALSE(fs::exists(dir_ / "stale"));
  EXPECT_TRUE(fs::exists(dir_ / "ran"));
}

}  // namespace
}  // namespace qw
