#include "CommonQuaywise/PublicAddress.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "CommonQuaywise/HostList.h"
#include "CommonQuaywise/ServerConfig.h"
#include "support/ShopEnvironment.h"
#include "support/TempDir.h"

namespace qw {
namespace {

TEST(PublicAddress, TheAddressInsideTheH4Heading) {
  struct Case {
    const char* page;
    const char* address;
  } cases[] = {
      {"<html><body><h4> 203.0.113.45 </h4></body></html>", "203.0.113.45"},
      {"<H4>198.51.100.7</H4>", "198.51.100.7"},
      {"<h1>Your IP</h1><h4>\r\n2001:db8::1\r\n</h4>", "2001:DB8::1"},
      {"IP:203.0.113.9", "203.0.113.9"},  // no heading: the first three characters go
      {"<h4>not an address</h4>", ""},
      {"<h4>203.0.113.999</h4>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIPInfoPage(c.page), c.address) << c.page;
}

class PublicAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig.Set(
        std::make_unique<TServerConfig>(test::ShopEnvironment(dir_.Path(), dir_.Path())));
    ServerConfig->PublicAddressPage = "http://ip.example/";
    ServerConfig->UsersWebServiceURL = "http://users.example/service.asmx";
  }
  void TearDown() override {
    ResetPublicAddressForTests();
    ServerConfig.Reset();
  }
  test::TempDir dir_;
  int serviceCalls_ = 0;
  int pageCalls_ = 0;
};

TEST_F(PublicAddressTest, TheServiceFirstThenThePageAndTheAnswerIsKept) {
  ResetPublicAddressForTests([] { return true; });
  SetPublicAddressTransports(
      [&](const std::string& url) {
        ++pageCalls_;
        EXPECT_EQ(url, "http://ip.example/");
        return std::string("<h4>198.51.100.2</h4>");
      },
      [&](const std::string& endpoint) -> std::string {
        ++serviceCalls_;
        EXPECT_EQ(endpoint, "http://users.example/service.asmx");
        throw std::runtime_error("SOAP fault");
      });
  EXPECT_EQ(GetPublicIPAddress(), "198.51.100.2");
  EXPECT_EQ(GetPublicIPAddress(), "198.51.100.2");
  EXPECT_EQ(serviceCalls_, 1);
  EXPECT_EQ(pageCalls_, 1);

  ResetPublicAddressForTests([] { return true; });
  SetPublicAddressTransports([&](const std::string&) { return std::string("<h4>1.2.3.4</h4>"); },
                             [&](const std::string&) { return std::string(" 203.0.113.1 "); });
  EXPECT_EQ(GetPublicIPAddress(), "203.0.113.1");
}

TEST_F(PublicAddressTest, NothingFoundGivesLocalhostForTheRestOfTheProcess) {
  ResetPublicAddressForTests([] { return false; });
  SetPublicAddressTransports([&](const std::string&) { return ++pageCalls_, std::string(); },
                             [&](const std::string&) { return ++serviceCalls_, std::string(); });
  EXPECT_EQ(GetPublicIPAddress(), "localhost");
  EXPECT_EQ(pageCalls_ + serviceCalls_, 0) << "no connection: nobody is asked";

  ResetPublicAddressForTests([] { return true; });
  ServerConfig->PublicAddressPage.clear();  // an empty setting is skipped
  SetPublicAddressTransports([&](const std::string&) { return ++pageCalls_, std::string("x"); },
                             [&](const std::string&) { return ++serviceCalls_, std::string("?"); });
  EXPECT_EQ(GetPublicIPAddress(), "localhost");
  EXPECT_EQ(pageCalls_, 0);
  EXPECT_EQ(serviceCalls_, 1);
  SetPublicAddressTransports([](const std::string&) { return std::string("<h4>1.2.3.4</h4>"); },
                             nullptr);
  ServerConfig->PublicAddressPage = "http://ip.example/";
  EXPECT_EQ(GetPublicIPAddress(), "localhost") << "the fallback stays cached";
}

TEST(HostList, HostsOfAnyFormAreBareLowerCaseNames) {
  EXPECT_EQ(ParseHostList(" HTTP://WWW.Pay.COM https://img.pay.com,cdn.pay.com "),
            (std::vector<std::string>{"www.pay.com", "img.pay.com", "cdn.pay.com"}));
  EXPECT_EQ(ParseHostList("a.com, b.com,,c.com,"),
            (std::vector<std::string>{"a.com", "b.com", "c.com"}));
  EXPECT_TRUE(ParseHostList("  ").empty());
}

}  // namespace
}  // namespace qw
