#include "gateway/Firewall.h"

#include <gtest/gtest.h>

#include "gateway/GatewayFrames.h"
#include "support/TlsClientHello.h"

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

// The frames of a device whose group allows, or denies, "bank.com": every request method
// on port 80 and the TLS server name on 443 are judged at a label boundary, and a blocked
// request is answered (the block page, or a reset) instead of being left to time out.
TEST_F(FirewallTest, FramesAreJudgedByHostAtALabelBoundaryAndBlocksAreAnswered) {
  struct Case {
    uint16_t port;
    std::string payload;
    bool allowed;      // by the allow list; the deny list decides the other way
    uint8_t answered;  // the answer's TCP flags when blocked: 0x19 page, 0x14 reset
  };
  auto http = [](const std::string& method, const std::string& host) {
    return method + " /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {80, http("GET", "bank.com"), true, 0x19},
      {80, http("GET", "www.bank.com"), true, 0x19},
      {80, http("POST", "bank.com.evil.net"), false, 0x19},
      {80, http("PUT", "bank.community.example"), false, 0x19},
      {80, http("DELETE", "evil.net"), false, 0x19},
      {443, test::TlsClientHello("online.bank.com"), true, 0x14},
      {443, test::TlsClientHello("bank.com.evil.net"), false, 0x14},
      {443, test::TlsClientHello("bank.community.example"), false, 0x14},
  };
  for (int type : {TFirewall::kAllowList, 1}) {
    TFirewallGroupRules rules;
    rules.UrlFilterType = type;
    rules.UrlFilter = "bank.com";
    firewall_.Load(rules, {}, false, 3);
    for (const Case& c : cases) {
      test::FrameSpec spec;
      spec.destinationPort = c.port;
      spec.payload = c.payload;
      std::vector<uint8_t> f = test::BuildFrame(spec);
      TFrameView frame(f.data(), f.size());
      TRequestInfo info;
      info.TcpPort = c.port;
      std::vector<uint8_t> answer;
      const bool pass = firewall_.CheckFrame(frame, info, false, &answer);
      const bool expected = type == TFirewall::kAllowList ? c.allowed : !c.allowed;
      EXPECT_EQ(pass, expected) << type << " " << c.payload;
      if (pass) {
        EXPECT_TRUE(answer.empty());
        continue;
      }
      ASSERT_FALSE(answer.empty()) << c.payload;
      TFrameView a(answer.data(), answer.size());
      EXPECT_EQ(a.TcpFlags(), c.answered) << c.payload;
      EXPECT_EQ(a.DestinationAddress(), spec.source);
    }
  }
  // The rest of a connection carries no host and passes; a blocked connection opening to
  // a refused port is reset.
  TFirewallGroupRules rules;
  rules.UrlFilterType = TFirewall::kAllowList;
  rules.UrlFilter = "bank.com";
  rules.UsePortFilter = true;
  firewall_.Load(rules, {{true, false, 80}, {true, false, 443}}, false, 3);
  test::FrameSpec body;
  body.payload = "user=a&password=b";
  std::vector<uint8_t> f = test::BuildFrame(body);
  std::vector<uint8_t> answer;
  EXPECT_TRUE(firewall_.CheckFrame(TFrameView(f.data(), f.size()), {"", 80, 0}, false, &answer));
  test::FrameSpec syn;
  syn.destinationPort = 25;
  f = test::BuildFrame(syn);
  f[14 + 20 + 13] = 0x02;  // SYN
  EXPECT_FALSE(firewall_.CheckFrame(TFrameView(f.data(), f.size()), {"", 25, 0}, false, &answer));
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(TFrameView(answer.data(), answer.size()).TcpFlags(), 0x14);
}

// A ClientHello split over two segments is judged by its name once the second completes
// it: the first passes (the server cannot answer half a ClientHello), the second is reset
// on a deny list, and so is the rest of that connection; an allow list lets it through.
TEST_F(FirewallTest, AClientHelloSplitOverSegmentsIsJudgedByItsName) {
  const std::string hello = test::TlsClientHello("www.evil.net");
  const size_t cut = hello.find("evil");
  auto segment = [&](const std::string& bytes, size_t at) {
    test::FrameSpec spec;
    spec.destinationPort = 443;
    spec.payload = bytes;
    std::vector<uint8_t> f = test::BuildFrame(spec);
    test::Put32(f, 38, 7000 + static_cast<uint32_t>(at));
    return f;
  };
  for (int type : {1, TFirewall::kAllowList}) {
    TFirewallGroupRules rules;
    rules.UrlFilterType = type;
    rules.UrlFilter = "evil.net";
    firewall_.Load(rules, {}, false, 3);
    std::vector<uint8_t> answer;
    std::vector<uint8_t> first = segment(hello.substr(0, cut), 0);
    std::vector<uint8_t> second = segment(hello.substr(cut), cut);
    std::vector<uint8_t> later = segment("\x17\x03\x03 application data", hello.size());
    EXPECT_TRUE(
        firewall_.CheckFrame(TFrameView(first.data(), first.size()), {"", 443, 0}, false, &answer));
    const bool allowed = type == TFirewall::kAllowList;
    for (auto* f : {&second, &second, &later}) {  // the second sent twice, then data
      EXPECT_EQ(
          firewall_.CheckFrame(TFrameView(f->data(), f->size()), {"", 443, 0}, false, &answer),
          allowed)
          << type;
      if (!allowed) {
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(TFrameView(answer.data(), answer.size()).TcpFlags(), 0x14);
      }
    }
  }
}

// A request head split over two segments is judged by its host once the segment that
// completes the Host line comes: the first passes (the server cannot act on half a head),
// the second is answered by the block page, and the rest of that connection by resets.
// Cut between the request line and the Host line, or inside the Host line, neither the
// deny list nor the allow list is passed by.
TEST_F(FirewallTest, ARequestHeadSplitOverSegmentsIsJudgedByItsHost) {
  auto head = [](const std::string& host) {
    return "GET /news HTTP/1.1\r\nUser-Agent: probe\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
  };
  auto segment = [&](const std::string& bytes, size_t at, uint16_t port) {
    test::FrameSpec spec;
    spec.sourcePort = port;
    spec.payload = bytes;
    std::vector<uint8_t> f = test::BuildFrame(spec);
    test::Put32(f, 38, 9000 + static_cast<uint32_t>(at));
    return f;
  };
  struct Case {
    int type;
    std::string host;
    bool pass;
  } cases[] = {{1, "www.evil.net", false},
               {1, "shop.example", true},
               {TFirewall::kAllowList, "www.evil.net", false},
               {TFirewall::kAllowList, "shop.example", true}};
  uint16_t port = 41000;
  for (const Case& c : cases) {
    TFirewallGroupRules rules;
    rules.UrlFilterType = c.type;
    rules.UrlFilter = c.type == 1 ? "evil.net" : "shop.example";
    firewall_.Load(rules, {}, false, 3);
    const std::string text = head(c.host);
    for (size_t cut : {text.find("Host:"), text.find(c.host) + 3}) {
      ++port;
      std::vector<uint8_t> answer;
      std::vector<uint8_t> first = segment(text.substr(0, cut), 0, port);
      std::vector<uint8_t> second = segment(text.substr(cut), cut, port);
      EXPECT_TRUE(
          firewall_.CheckFrame(TFrameView(first.data(), first.size()), {"", 80, 0}, false, &answer))
          << c.host << " cut at " << cut;
      EXPECT_TRUE(answer.empty());
      EXPECT_EQ(firewall_.CheckFrame(TFrameView(second.data(), second.size()), {"", 80, 0}, false,
                                     &answer),
                c.pass)
          << c.type << " " << c.host << " cut at " << cut;
      if (c.pass) {
        EXPECT_TRUE(answer.empty());
        continue;
      }
      ASSERT_FALSE(answer.empty());
      TFrameView page(answer.data(), answer.size());
      EXPECT_EQ(page.TcpFlags(), 0x19);
      EXPECT_NE(std::string(page.Payload()).find("403 Forbidden"), std::string::npos);
      // Sent again, and the data after it: resets, no second page.
      std::vector<uint8_t> later = segment("more", text.size(), port);
      for (auto* f : {&second, &later}) {
        EXPECT_FALSE(
            firewall_.CheckFrame(TFrameView(f->data(), f->size()), {"", 80, 0}, false, &answer));
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(TFrameView(answer.data(), answer.size()).TcpFlags(), 0x14);
      }
    }
  }
}

// A name lookup passes the group's port and address rules whichever server it asks; other
// UDP is filtered.
TEST_F(FirewallTest, DnsQueriesPassToAnyServer) {
  TFirewallGroupRules rules;
  rules.UsePortFilter = true;
  rules.IPFilterType = TFirewall::kAllowList;
  rules.IPFilter = "203.0.113.7";
  firewall_.Load(rules, {{true, false, 80}, {false, true, 123}}, false, 3);
  struct Case {
    uint32_t server;
    uint16_t port;
    bool pass;
  } cases[] = {{Ip(9, 9, 9, 9), 53, true},
               {Ip(203, 0, 113, 7), 53, true},
               {Ip(9, 9, 9, 9), 54, false},
               {Ip(203, 0, 113, 7), 123, true},
               {Ip(9, 9, 9, 9), 123, false}};
  for (const Case& c : cases) {
    test::FrameSpec spec;
    spec.protocol = test::kUdp;
    spec.destination = c.server;
    spec.destinationPort = c.port;
    spec.payload = "query";
    std::vector<uint8_t> f = test::BuildFrame(spec);
    EXPECT_EQ(firewall_.CheckFrame(TFrameView(f.data(), f.size()), {"", 0, c.port}, false, nullptr),
              c.pass)
        << IPToStr(c.server) << ":" << c.port;
  }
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
