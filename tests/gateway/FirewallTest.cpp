#include "gateway/Firewall.h"

#include <gtest/gtest.h>

#include "gateway/GatewayFrames.h"

namespace qw {
namespace {

using test::Ip;

struct Notice {
  int32_t code;
  int32_t user;
  std::string param;
  bool operator==(const Notice&) const = default;
};

class FirewallTest : public ::testing::Test {
 protected:
  FirewallTest()
      : firewall_({[](uint32_t a) { return (a >> 8) == (Ip(192, 168, 1, 0) >> 8); },
                   [this](int32_t code, int32_t user, const std::string& param) {
                     notices_.push_back({code, user, param});
                   },
                   [](const std::string& host) -> std::string {
                     if (host == "pay.example") return "198.51.100.10";
                     if (host == "back.example") return "198.51.100.11";
                     return "";
                   }}) {}

  TFirewall firewall_;
  std::vector<Notice> notices_;
};

TEST_F(FirewallTest, WithoutRulesEverythingPassesAndNothingIsTold) {
  firewall_.Load({}, {{true, true, 80}}, false, 5);  // port rows without the port filter
  EXPECT_FALSE(firewall_.IsActive());
  EXPECT_TRUE(firewall_.Check("http://anything/", Ip(1, 2, 3, 4), 443, 0, false));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(FirewallTest, PortFilter) {
  TFirewallGroupRules rules;
  rules.UsePortFilter = true;
  firewall_.Load(rules, {{true, false, 80}, {false, true, 53}}, false, 5);
  struct Case {
    uint16_t tcp, udp;
    bool pass;
  } cases[] = {{443, 0, false}, {80, 0, true}, {0, 53, true}, {0, 123, false}, {0, 0, true}};
  for (const auto& c : cases)
    EXPECT_EQ(firewall_.Check("", Ip(8, 8, 8, 8), c.tcp, c.udp, false), c.pass)
        << c.tcp << "/" << c.udp;
  // The server's own network passes whatever the rules.
  EXPECT_TRUE(firewall_.Check("", Ip(192, 168, 1, 50), 443, 0, false));
  EXPECT_TRUE(notices_.empty());  // port blocks are not told
}

TEST_F(FirewallTest, AddressListsAndTheirNotices) {
  TFirewallGroupRules deny;
  deny.IPFilterType = 1;
  deny.IPFilter = "8.8.8.8\r\n  \r\nshort\r\n1.2.3.4.5.6.7\r\n300.1.1.1\r\n  9.9.9.9  \n";
  firewall_.Load(deny, {}, false, 77);
  EXPECT_EQ(firewall_.Addresses(),
            (std::vector<uint32_t>{Ip(8, 8, 8, 8), Ip(1, 2, 3, 4), Ip(9, 9, 9, 9)}));
  EXPECT_FALSE(firewall_.Check("", Ip(8, 8, 8, 8), 443, 0, false));
  EXPECT_TRUE(firewall_.Check("", Ip(8, 8, 4, 4), 443, 0, false));
  EXPECT_EQ(notices_, (std::vector<Notice>{{8, 77, "8.8.8.8"}}));

  TFirewallGroupRules allow = deny;
  allow.IPFilterType = 2;
  firewall_.Load(allow, {}, false, 77);
  EXPECT_TRUE(firewall_.Check("", Ip(8, 8, 8, 8), 443, 0, false));
  EXPECT_FALSE(firewall_.Check("", Ip(8, 8, 4, 4), 443, 0, false));
}

TEST_F(FirewallTest, UrlPrefixes) {
  TFirewallGroupRules rules;
  rules.UrlFilterType = 1;
  rules.UrlFilter =
      "HTTP://WWW.Casino.example\r\nhttp:\\\\bet.example/sport\r\n\r\n  games.example  ";
  firewall_.Load(rules, {}, false, 3);
  EXPECT_EQ(firewall_.UrlPrefixes(),
            (std::vector<std::string>{"www.casino.example", "bet.example/sport", "games.example"}));
  struct Case {
    const char* url;
    bool pass;
  } cases[] = {
      {"http://www.casino.example/", false},
      {"HTTP://WWW.CASINO.EXAMPLE/poker", false},
      {"http://bet.example/sport/today", false},
      {"http://bet.example/news", true},
      {"http://casino.example/", true},                  // the prefix without its first label
      {"http://news.example/www.casino.example", true},  // the prefix only later
      {"", true},                                        // not a browser request
  };
  for (const auto& c : cases)
    EXPECT_EQ(firewall_.Check(c.url, Ip(1, 1, 1, 1), 80, 0, false), c.pass) << c.url;
  ASSERT_EQ(notices_.size(), 3u);
  EXPECT_EQ(notices_[1], (Notice{8, 3, "www.casino.example/poker"}));

  rules.UrlFilterType = 2;
  firewall_.Load(rules, {}, false, 3);
  EXPECT_TRUE(firewall_.Check("http://games.example/x", Ip(1, 1, 1, 1), 80, 0, false));
  EXPECT_FALSE(firewall_.Check("http://other.example/", Ip(1, 1, 1, 1), 80, 0, false));
}

TEST_F(FirewallTest, RechargeModeLearnsHttpsDestinationsUpToSevenAddresses) {
  TFirewallGroupRules ignored;
  ignored.UrlFilterType = 1;
  ignored.UrlFilter = "everything";
  firewall_.Load(ignored, {}, true, 9, "https://pay.example/ok?x=1", "http://back.example:8080/ko");
  EXPECT_EQ(firewall_.Addresses(),
            (std::vector<uint32_t>{Ip(198, 51, 100, 10), Ip(198, 51, 100, 11)}));
  EXPECT_TRUE(firewall_.Check("http://everything/", Ip(198, 51, 100, 10), 80, 0, true));
  // A new destination on another port is blocked at once.
  EXPECT_FALSE(firewall_.Check("", Ip(5, 5, 5, 5), 80, 0, true));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(firewall_.Check("", Ip(5, 5, 5, i), 443, 0, true)) << i;
  EXPECT_EQ(firewall_.Addresses().size(), 7u);
  EXPECT_FALSE(firewall_.Check("", Ip(5, 5, 5, 6), 443, 0, true));
  EXPECT_TRUE(firewall_.Check("", Ip(5, 5, 5, 3), 443, 0, true));
  EXPECT_TRUE(notices_.empty());  // recharge blocks are not told
}

}  // namespace
}  // namespace qw
