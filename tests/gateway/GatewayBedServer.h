#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gateway/TestBed.h"
#include "platform/Process.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/SourceDir.h"

namespace qw::test {

// The real server as the hotspot gateway of the namespace test bed: the test's thread, and
// so the server it starts, lives in the gateway's namespace on its two adapters, with the
// standard ports. The demo customer (demo2026, password demo26) may use the hotspot and
// pays by traffic. Skips where root or a tool of the bed is missing.
class GatewayBedServer : public ServerFixture {
 protected:
  static constexpr const char* kInetPage = "http://198.51.100.1/index.html";
  static constexpr const char* kInetPageText = "quaywise test bed page";

  void SetUp() override {
    for (const char* tool : {"curl", "iperf3", "nft"})
      if (!FindExecutable(tool) && !FindExecutable(std::string("/usr/sbin/") + tool))
        GTEST_SKIP() << tool << " is not installed";
    if (!FindExecutable("dnsmasq") && !FindExecutable("/usr/sbin/dnsmasq"))
      GTEST_SKIP() << "dnsmasq (dnsmasq-base) is not installed";
    bed_ = std::make_unique<TestBed>();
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

  std::string AdapterMac(const std::string& adapter) {
    std::string text;
    EXPECT_TRUE(bed_->Exec("gw", {"cat", "/sys/class/net/" + adapter + "/address"}, &text));
    return text.substr(0, 17);
  }

  // The hotspot on the bed's adapters, with its DHCP server, address translation and the
  // given redirect mode.
  void WriteGatewaySettings(int redirectMode) {
    WriteFile(Data("QuaywiseServer.ini"),
              "[Misc]\r\nHotspotEnabled=1\r\nAccessPointMode=1\r\nUsaDCHPServer=1\r\n"
              "DHCPStartIP=50\r\nDCHPDNSServer1=198.51.100.1\r\nUseInternalNAT=1\r\n"
              "HostsAllowed=\r\n"
              "RedirectMode=" +
                  std::to_string(redirectMode) + "\r\nNic1=" + AdapterMac("wan0") +
                  "\r\nNic2=" + AdapterMac("lan0") + "\r\n");
  }

  std::unique_ptr<TestBed> bed_;
};

}  // namespace qw::test
