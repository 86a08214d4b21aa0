#include "CommonQuaywise/RouterLogLine.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

struct Expected {
  std::string url, client, router;
  bool https;
};

TEST(ParseRouterLogLine, ReadsBothForms) {
  const std::string longPath(160 - std::string("http://x.org/").size(), 'a');
  struct Case {
    std::string line;
    std::optional<Expected> expected;
  } cases[] = {
      {"[MIKROTIK]:10.0.0.1: Quay-AP1 10.5.50.23 GET http://www.example.com/news action=allow "
       "cache=MISS\r\n",
       Expected{"http://www.example.com/news", "10.5.50.23", "Quay-AP1", false}},
      {"[mikrotik]:10.0.0.1: Quay-AP1 10.5.50.23 GET http://x.org/page.html?a=1 action=allow\r\n",
       Expected{"http://x.org/page.html?a=1", "10.5.50.23", "Quay-AP1", false}},
      // The URL ends the line: its last two characters (the line end) are dropped.
      {"action=allow ap: Quay-AP1 10.5.50.23 GET http://x.org/last\r\n",
       Expected{"http://x.org/last", "10.5.50.23", "Quay-AP1", false}},
      {"10.0.0.1: Quay-AP1 10.5.50.23 GET http://x.org/" + longPath + " action=allow\r\n",
       Expected{"http://x.org/" + longPath, "10.5.50.23", "Quay-AP1", false}},
      // Static resources and long URLs are no visits.
      {"10.0.0.1: Quay-AP1 10.5.50.23 GET http://x.org/logo.PNG action=allow\r\n", std::nullopt},
      {"10.0.0.1: Quay-AP1 10.5.50.23 GET http://x.org/" + longPath + "b action=allow\r\n",
       std::nullopt},
      // " GET " must come after the 20th character, and "action=" must be there.
      {"a: b 10.5.50.2 GET http://x.org/ action=allow\r\n", std::nullopt},
      {"10.0.0.1: Quay-AP1 10.5.50.23 GET http://x.org/ cache=MISS\r\n", std::nullopt},
      {"10.0.0.1: Quay-AP1 FRW-HTTP forward: in:bridge out:ether1, src-mac 00:0c:29:aa:bb:cc, "
       "proto TCP (SYN), 10.5.50.23:51234->93.184.216.34:443, len 60",
       Expected{"93.184.216.34", "10.5.50.23", "Quay-AP1", true}},
      {"[MIKROTIK]:10.0.0.1: Quay-AP1 FRW-HTTP forward: proto TCP (SYN), "
       "10.5.50.7:40000->1.2.3.4:80, len 52",
       Expected{"1.2.3.4", "10.5.50.7", "Quay-AP1", false}},
      {"10.0.0.1: Quay-AP1 FRW-HTTP forward: proto TCP (ACK), 10.5.50.7:1->1.2.3.4:80",
       std::nullopt},
      {"10.0.0.1: Quay-AP1 FRW-HTTP (SYN), 10.5.50.7", std::nullopt},
      {"system,info router rebooted", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParseRouterLogLine(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->url, c.expected->url);
    EXPECT_EQ(got->clientAddress, c.expected->client);
    EXPECT_EQ(got->routerText, c.expected->router);
    EXPECT_EQ(got->https, c.expected->https);
  }
}

TEST(RouterLogLine, UrlHostAndStaticResources) {
  EXPECT_EQ(ExtractUrlHost("HTTP://WWW.Example.com/Path/x.html"), "www.example.com");
  EXPECT_EQ(ExtractUrlHost("www.x.it:8080/a"), "www.x.it:8080");
  EXPECT_EQ(ExtractUrlHost("1.2.3.4"), "1.2.3.4");

  struct Case {
    std::string url;
    bool isStatic;
  } cases[] = {
      {"http://x.com/a.PNG", true},      {"http://x.com/style.css", true},
      {"http://x.com/app.js", true},     {"http://x.com/p.jpeg", true},
      {"http://x.com/a.png?v=1", false}, {"http://x.com/", false},
      {"http://x.com", false},           {"http://x.com/data.json", false},
      {"http://x.com/a:b", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStaticResourceUrl(c.url), c.isStatic) << c.url;
}

}  // namespace
}  // namespace qw
