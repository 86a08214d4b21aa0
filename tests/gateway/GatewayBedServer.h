#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/SourceDir.h"
#include "support/TestBed.h"

namespace qw::test {

// Where the customers' devices sit: on the LAN adapter's network, leased by our DHCP
// server, or behind the bed's router (10.1.2.2 on the LAN, 10.7.7.1 towards its customers)
// with addresses of their own.
enum class Layout { kAccessPoint, kRouter };

// The real server as the hotspot gateway of the namespace test bed (two customers): the
// test's thread, and so the server it starts, lives in the gateway's namespace on its two
// adapters, with the standard ports. The demo customer (demo2026, password demo26) may use
// the hotspot and pays by traffic, so that its session shows the bytes counted. Skips where
// root or a tool of the bed is missing.
class GatewayBedServer : public ServerFixture {
 protected:
  static constexpr const char* kInetPage = "http://198.51.100.1/index.html";
  static constexpr const char* kInetPageText = "quaywise test bed page";
  static constexpr const char* kInetHost = "198.51.100.1";

  virtual Layout BedLayout() const { return Layout::kAccessPoint; }
  // More options of the bed script's "up" (a narrow WAN link and the far server behind it).
  virtual std::vector<std::string> MoreBedOptions() const { return {}; }

  void SetUp() override {
    for (const char* tool : {"curl", "iperf3", "nft"})
      if (!FindExecutable(tool) && !FindExecutable(std::string("/usr/sbin/") + tool))
        GTEST_SKIP() << tool << " is not installed";
    if (!FindExecutable("dnsmasq") && !FindExecutable("/usr/sbin/dnsmasq"))
      GTEST_SKIP() << "dnsmasq (dnsmasq-base) is not installed";
    std::vector<std::string> options = {"--customers", "2"};
    if (BedLayout() == Layout::kRouter) options.push_back("--router");
    for (const std::string& option : MoreBedOptions()) options.push_back(option);
    bed_ = std::make_unique<TestBed>(options);
    if (!bed_->Why().empty()) GTEST_SKIP() << bed_->Why();
    portOffset_ = 0;
    ASSERT_TRUE(bed_->Enter("gw"));
    PrepareInstalledDataFolder();
    std::filesystem::copy(SourceDir() + "/data/Scripts", Data("Scripts"),
                          std::filesystem::copy_options::recursive);
    PrepareDemoCustomer();
  }
  void TearDown() override {
    if (bed_) bed_->Leave();
  }

  // A first start creates the database; then the demo customer's rights are set.
  void PrepareDemoCustomer() {
    auto server = Start();
    FrameClient c = Connect(*server);
    ASSERT_TRUE(c.Valid());
    c.Close();
    Stop(*server);
    ExecuteOnDatabase(
        "UPDATE Users SET WIFIAccess=1, NavigationMode=2, AvailableKB=10000000 "
        "WHERE Login='demo2026'");
  }

  // An adapter's MAC address in one of the bed's namespaces, as Linux writes it.
  std::string Mac(const std::string& ns, const std::string& adapter) {
    std::string text = bed_->Mac(ns, adapter);
    EXPECT_FALSE(text.empty()) << ns << " " << adapter;
    return text;
  }

  // Customer `customer`'s device white-listed, its MAC address as an operator types it,
  // with dashes.
  void WhiteList(int customer) {
    std::string mac = Mac("c" + std::to_string(customer), "eth0");
    std::replace(mac.begin(), mac.end(), ':', '-');
    ExecuteOnDatabase("INSERT INTO MacAddressWhiteList (MacAddress) VALUES ('" + mac + "')");
  }

  // The hotspot on the bed's adapters in the bed's layout, with its DHCP server, address
  // translation and the given redirect mode.
  void WriteGatewaySettings(int redirectMode) {
    const bool router = BedLayout() == Layout::kRouter;
    std::string misc = "[Misc]\r\nHotspotEnabled=1\r\nUsaDCHPServer=1\r\nDHCPStartIP=50\r\n";
    misc += std::string("AccessPointMode=") + (router ? "0" : "1") + "\r\n";
    if (router) misc += "IPRouterWANStr=10.1.2.2\r\nIPRouterLANStr=10.7.7.1\r\n";
    misc += "DCHPDNSServer1=198.51.100.1\r\nUseInternalNAT=1\r\nHostsAllowed=\r\n";
    misc += "RedirectMode=" + std::to_string(redirectMode) + "\r\n";
    misc += "Nic1=" + Mac("gw", "wan0") + "\r\nNic2=" + Mac("gw", "lan0") + "\r\n";
    WriteFile(Data("QuaywiseServer.ini"), misc);
  }

  std::unique_ptr<TestBed> bed_;
};

}  // namespace qw::test
