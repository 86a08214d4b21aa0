// The real server as the hotspot gateway of the namespace test bed, at its edges: the ports
// its own table lets in (its services as the settings move them, the administration port),
// the portal on a port of its own reached by redirection, a white list with a bad row, a
// logged-in customer's name lookups, the ports address translation hands out, a request
// head kept short when SYNs are sent again, IPv6 beside the gateway, and a request head
// split over segments meeting the URL filter. Probes of the bed are
// tests/support/gateway_edge_probe.py and netbed_probe.py, run in a namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/Md5.h"
#include "gateway/GatewayBedServer.h"
#include "platform/Process.h"
#include "support/FrameClient.h"
#include "support/SourceDir.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::ReadFile;
using test::SourceDir;
using test::WriteFile;

constexpr const char* kFar = "203.0.113.2";  // beyond the internet's router

class GatewayEdgesOnTheTestBed : public test::GatewayBedServer {
 protected:
  std::vector<std::string> MoreBedOptions() const override { return {"--far"}; }

  // The bed's settings in redirect mode `mode`, with more lines of section Misc and more
  // sections after it.
  void WriteSettings(int mode, const std::string& misc = "", const std::string& sections = "") {
    WriteGatewaySettings(mode);
    std::string ini = ReadFile(Data("QuaywiseServer.ini"));
    ini.insert(ini.find("[Misc]\r\n") + 8, misc);
    WriteFile(Data("QuaywiseServer.ini"), ini + sections);
  }

  // A probe of gateway_edge_probe.py (or netbed_probe.py) run in a namespace; its output.
  std::string Probe(const std::string& ns, std::vector<std::string> args,
                    const char* script = "gateway_edge_probe.py") {
    args.insert(args.begin(), {"python3", SourceDir() + "/tests/support/" + script});
    std::string out;
    bed_->Exec(ns, args, &out);
    return out;
  }
  // A probe serving in the background until it ends by itself; returns once it listens.
  std::thread Serve(const std::string& ns, std::vector<std::string> args, std::string& output) {
    const std::string ready = Data("probe-ready");
    std::filesystem::remove(ready);
    args.push_back(ready);
    std::thread server([this, ns, args, &output] { output = Probe(ns, args); });
    EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(ready); }, 30s))
        << "the probe did not listen";
    return server;
  }

  // Once the gateway's table is up (or after 30 s): the start has then run its course.
  bool WaitForTheTable() {
    return test::WaitUntil(
        [] {
          ProcessResult r = RunProcess({"nft", "list", "tables"});
          return r.output.find("quaywise_gateway") != std::string::npos;
        },
        30s);
  }
  std::string Tables() { return RunProcess({"nft", "list", "tables"}).output; }

  // The server started on the settings written, its command connection open; true once the
  // gateway's table is up.
  bool StartTheGateway() {
    server_ = Start();
    client_ = Connect(*server_);
    if (!client_.Valid()) return false;
    const bool up = WaitForTheTable();
    EXPECT_TRUE(up) << Log() << Output();
    return up;
  }
  void StopTheGateway() {
    client_.Close();
    Stop(*server_);
  }
  void TearDown() override {
    client_ = FrameClient();
    server_.reset();
    GatewayBedServer::TearDown();
  }

  std::string Lease(int customer) {
    const std::string ip = bed_->Lease(customer)["ip"];
    EXPECT_FALSE(ip.empty()) << "no lease for c" << customer << "\n" << Log() << Output();
    return ip;
  }
  std::string CustomerGet(int customer, std::vector<std::string> curl) {
    curl.insert(curl.begin(), {"curl", "-s", "-i", "--max-time", "10"});
    std::string out;
    bed_->Exec("c" + std::to_string(customer), curl, &out);
    return out;
  }
  // The demo customer logged in for the device's address; false when refused.
  bool LogIn(const std::string& ip) {
    const std::string login =
        client_.Request("TipoMessaggio=10\r\nIP=" + ip +
                            "\r\nLogin=demo2026\r\nPassword=" + ComputePasswordMD5("demo26"),
                        30s);
    EXPECT_EQ(login.find("ErrorMsg="), std::string::npos) << login << Log();
    return !test::ValueOf(login, "IDUser").empty();
  }
  void SetDemoGroup(const std::string& assignments) {
    ExecuteOnDatabase("UPDATE Groups SET " + assignments +
                      " WHERE IDGroup=(SELECT IDGroup FROM Users WHERE Login='demo2026')");
  }

  std::unique_ptr<test::ServerProcess> server_;
  FrameClient client_;
};

// The table lets in what the server listens on as its settings give them, wherever they
// moved, and the administration port, on both adapters: a router log line from the
// internet side reaches the receiver, a RADIUS request on a moved port is answered, and
// the administration port answers from the internet and from a device not logged in.
TEST_F(GatewayEdgesOnTheTestBed, TheServersOwnPortsAndTheAdministrationPortPassItsTable) {
  if (!FindExecutable("radclient")) GTEST_SKIP() << "radclient (freeradius-utils) missing";
  WriteSettings(1,
                "RadiusServerEnabled=1\r\nRadiusSharedSecret=bedsecret\r\nRadiusAuthPort=11812\r\n"
                "RadiusAcctPort=11813\r\nAdministrationPorts=22\r\n");
  ASSERT_TRUE(StartTheGateway());
  const std::string customer = Lease(1);
  ASSERT_FALSE(customer.empty());

  std::string served;
  std::thread admin = Serve("gw", {"tcp-answer", "22", "2", "60"}, served);
  EXPECT_EQ(Probe("inet", {"tcp-ask", "198.51.100.2", "22"}), "answer\n") << "from the internet";
  EXPECT_EQ(Probe("c1", {"tcp-ask", "10.1.2.1", "22"}), "answer\n") << "from the LAN";
  admin.join();

  Probe("inet", {"udp-send", "198.51.100.2", "9392",
                 "[MIKROTIK]:10.0.0.1: Bed-AP 10.5.50.23 GET http://www.example.com/news "
                 "action=allow"});
  EXPECT_TRUE(test::WaitUntil(
      [&] { return Log().find("Router log line from 198.51.100.1 dropped") != std::string::npos; },
      15s))
      << "the router log line did not arrive\n"
      << Log();

  // An access server the shop does not know: the RADIUS server reads it and drops it.
  const std::string request = Data("radius.txt");
  WriteFile(request,
            "User-Name = \"nobody\"\nUser-Password = \"guess\"\nNAS-Identifier = \"Bed-NAS\"\n"
            "Acct-Session-Id = \"B-1\"\n");
  std::string radius;
  bed_->Exec("inet",
             {"radclient", "-x", "-r", "1", "-t", "2", "-f", request, "198.51.100.2:11812", "auth",
              "bedsecret"},
             &radius);
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return Log().find("RADIUS request from 198.51.100.1 dropped (unknown location)") !=
               std::string::npos;
      },
      15s))
      << "the RADIUS request did not arrive\n"
      << radius << Log();
  StopTheGateway();
}

// With the web server on 8080 (the README's trial port), a device that is not logged in
// lands on the portal in both redirect modes: mode 1's Location names the port, mode 0
// hands the request to the port the web server listens on.
TEST_F(GatewayEdgesOnTheTestBed, APortalOnPort8080IsReachedByRedirectionInBothModes) {
  for (int mode : {1, 0}) {
    WriteSettings(mode, "", "[WebServer]\r\nPort=8080\r\n");
    ASSERT_TRUE(StartTheGateway());
    ASSERT_FALSE(Lease(1).empty());
    const std::string reply = CustomerGet(1, {"-L", "--max-redirs", "2", kInetPage});
    if (mode == 1) {
      EXPECT_TRUE(std::regex_search(
          reply,
          std::regex("\r\nLocation: http://10\\.1\\.2\\.1:8080/login\\.htm\\?Par=[0-9]+\r\n")))
          << reply;
    }
    // The server's own web server answered the page in the end.
    EXPECT_NE(reply.find("\r\nServer: Webserver\r\n"), std::string::npos) << "mode " << mode << "\n"
                                                                          << reply << Log();
    EXPECT_EQ(reply.find(kInetPageText), std::string::npos) << reply;
    StopTheGateway();
  }
}

// A white-list row that is no MAC address is logged and skipped: the white-listed device
// passes, and a device that is not logged in still gets DNS and the portal.
TEST_F(GatewayEdgesOnTheTestBed, ABadWhiteListRowIsSkippedAndTheStartGoesOn) {
  ExecuteOnDatabase("INSERT INTO MacAddressWhiteList (MacAddress) VALUES ('not a mac')");
  WhiteList(1);
  WriteSettings(1);
  ASSERT_TRUE(StartTheGateway());
  ASSERT_FALSE(Lease(1).empty());
  ASSERT_FALSE(Lease(2).empty());
  EXPECT_TRUE(bed_->Exec("c1", {"busybox", "ping", "-c", "2", "-W", "2", kInetHost}))
      << "the white-listed device" << Log();
  EXPECT_TRUE(bed_->Exec("c2", {"busybox", "nslookup", "-type=a", "shop.test", kInetHost}))
      << "DNS before login\n"
      << Log();
  const std::string reply = CustomerGet(2, {kInetPage});
  EXPECT_NE(reply.find("302 Temporary Redirect"), std::string::npos) << reply << Log();
  EXPECT_NE(Log().find("\"not a mac\" is not a MAC address"), std::string::npos) << Log();
  StopTheGateway();
}

// A logged-in customer whose group lets only TCP 80 and UDP 123 through asks a DNS server
// that is not the shop's, beyond the internet's router; other UDP to it stays filtered.
TEST_F(GatewayEdgesOnTheTestBed, ALoggedInCustomerWithAPortListAsksAnyDnsServer) {
  const std::string dnsmasq =
      FindExecutable("dnsmasq") ? std::string("dnsmasq") : std::string("/usr/sbin/dnsmasq");
  ASSERT_TRUE(bed_->Exec(
      "far", {dnsmasq, "--conf-file=/dev/null", "--port=53",
              std::string("--listen-address=") + kFar, "--bind-interfaces", "--no-resolv",
              "--no-hosts", "--address=/#/203.0.113.2", "--pid-file=" + Data("far-dns.pid")}));
  ExecuteOnDatabase(
      "DELETE FROM EnabledPorts WHERE IDGroup=(SELECT IDGroup FROM Users WHERE Login='demo2026');"
      "INSERT INTO EnabledPorts (IDGroup, PortNumber, TCP, UDP) SELECT IDGroup, 80, 1, 0 FROM "
      "Users WHERE Login='demo2026';"
      "INSERT INTO EnabledPorts (IDGroup, PortNumber, TCP, UDP) SELECT IDGroup, 123, 0, 1 FROM "
      "Users WHERE Login='demo2026';");
  SetDemoGroup("UsePortFilter=1");
  WriteSettings(1);
  ASSERT_TRUE(StartTheGateway());
  const std::string ip = Lease(1);
  ASSERT_FALSE(ip.empty());
  ASSERT_TRUE(LogIn(ip));
  std::string answer;
  EXPECT_TRUE(bed_->Exec("c1", {"busybox", "nslookup", "-type=a", "shop.test", kFar}, &answer))
      << answer << Log();
  EXPECT_NE(answer.find("203.0.113.2"), std::string::npos) << answer;
  // The group's filter holds for the rest: a datagram to a closed port stays unanswered.
  EXPECT_EQ(Probe("c1", {"udp-closed", kFar, "9"}, "netbed_probe.py"), "silent\n");
  StopTheGateway();
}

// Address translation keeps a device's port, but never one the server listens on: a
// phone sending from 5060 (the SIP engine's), a device from the router log's or RADIUS's
// port, leaves from another.
TEST_F(GatewayEdgesOnTheTestBed, TranslationNeverHandsOutAPortTheServerListensOn) {
  WhiteList(1);
  WriteSettings(1);
  ASSERT_TRUE(StartTheGateway());
  ASSERT_FALSE(Lease(1).empty());
  const std::vector<std::string> ports = {"40000", "5060", "9392", "1812"};
  std::string peers;
  std::thread receiver = Serve("inet", {"udp-peers", "7777", "4", "90"}, peers);
  for (const std::string& port : ports)
    Probe("c1", {"udp-send", kInetHost, "7777", "from-" + port, port});
  receiver.join();
  std::map<std::string, std::string> leftFrom;  // the device's port -> the public one
  std::istringstream in(peers);
  for (std::string address, port, text; in >> address >> port >> text;) {
    EXPECT_EQ(address, "198.51.100.2");
    leftFrom[text.substr(5)] = port;
  }
  ASSERT_EQ(leftFrom.size(), ports.size()) << peers << Log();
  EXPECT_EQ(leftFrom["40000"], "40000") << "a free port is kept";
  for (size_t i = 1; i < ports.size(); ++i) EXPECT_NE(leftFrom[ports[i]], ports[i]) << peers;
  StopTheGateway();
}

// Before login a connection's request head leaves up to 8 KB; a SYN sent again on the
// connection does not start it over: 5 chunks of 7000 bytes, each followed by a SYN,
// carry no more than the control without SYNs (the first chunk).
TEST_F(GatewayEdgesOnTheTestBed, ASynSentAgainOnAConnectionCarriesNothingMore) {
  WriteSettings(1);
  ASSERT_TRUE(StartTheGateway());
  const std::string device = Lease(1);
  ASSERT_FALSE(device.empty());
  for (const char* resend : {"0", "1"}) {
    std::string received;
    std::thread counter = Serve("far", {"count-server", "80", "30"}, received);
    const std::string sent = Probe("c1", {"syn-again", device, kFar, "80", "7000", "5", resend});
    counter.join();
    EXPECT_EQ(received, "7000\n") << (resend[0] == '1' ? "with" : "without") << " SYNs sent again; "
                                  << sent;
  }
  StopTheGateway();
}

// A customer limited to an allow list sends request heads in two segments, cut before the
// Host line or inside the host: the head is read across them, so a host off the list gets
// the block page and the server never has the head whole, while an allowed host is served.
TEST_F(GatewayEdgesOnTheTestBed, ARequestHeadSplitOverSegmentsMeetsTheAllowList) {
  SetDemoGroup("UrlFilterType=2, UrlFilter='shop.example'");
  WriteSettings(1);
  ASSERT_TRUE(StartTheGateway());
  const std::string ip = Lease(1);
  ASSERT_FALSE(ip.empty());
  ASSERT_TRUE(LogIn(ip));
  std::string served;
  std::thread web = Serve("far", {"head-server", "80", "4", "60"}, served);
  for (const char* cut : {"line", "host"}) {
    EXPECT_EQ(Probe("c1", {"split-request", kFar, "80", "www.evil.example", cut}),
              "HTTP/1.1 403 Forbidden\n")
        << "cut at the " << cut;
    EXPECT_EQ(Probe("c1", {"split-request", kFar, "80", "www.shop.example", cut}),
              "HTTP/1.0 200 OK\n")
        << "cut at the " << cut;
  }
  web.join();
  StopTheGateway();
}

// IPv6: with IPv6 forwarding on, the kernel would forward the devices' IPv6 past the
// portal, so the gateway does not start (as with IPv4 forwarding); with it off, the
// gateway's table holds for IPv6 too: a device reaches the administration port over IPv6,
// no other port of the server.
TEST_F(GatewayEdgesOnTheTestBed, IPv6ForwardingStopsTheStartAndTheTableCoversIPv6) {
  // IPv6 on the gateway's links and the customer.
  for (const char* ns : {"inet", "gw", "c1"})
    for (const char* scope : {"all", "default"})
      ASSERT_TRUE(bed_->Exec(
          ns, {"sysctl", "-qw", std::string("net.ipv6.conf.") + scope + ".disable_ipv6=0"}));
  for (const auto& [ns, adapter] : std::vector<std::pair<std::string, std::string>>{
           {"inet", "inet0"}, {"gw", "wan0"}, {"gw", "lan0"}, {"c1", "eth0"}})
    ASSERT_TRUE(bed_->Exec(ns, {"sysctl", "-qw", "net.ipv6.conf." + adapter + ".disable_ipv6=0"}));
  ASSERT_TRUE(
      bed_->Exec("inet", {"ip", "addr", "add", "2001:db8:1::1/64", "dev", "inet0", "nodad"}));
  ASSERT_TRUE(bed_->Exec("gw", {"ip", "addr", "add", "2001:db8:1::2/64", "dev", "wan0", "nodad"}));
  ASSERT_TRUE(bed_->Exec("gw", {"ip", "addr", "add", "2001:db8:2::1/64", "dev", "lan0", "nodad"}));
  ASSERT_TRUE(bed_->Exec("c1", {"ip", "addr", "add", "2001:db8:2::10/64", "dev", "eth0", "nodad"}));
  ASSERT_TRUE(bed_->Exec("c1", {"ip", "-6", "route", "add", "default", "via", "2001:db8:2::1"}));
  ASSERT_TRUE(
      bed_->Exec("inet", {"ip", "-6", "route", "add", "2001:db8:2::/64", "via", "2001:db8:1::2"}));
  ASSERT_TRUE(bed_->Exec("gw", {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}));
  WriteSettings(1);
  {
    auto server = Start();
    FrameClient c = Connect(*server);
    ASSERT_TRUE(c.Valid());
    EXPECT_TRUE(test::WaitUntil(
        [&] { return Log().find("IPv6 forwarding is on") != std::string::npos; }, 30s))
        << Log();
    EXPECT_EQ(Tables().find("quaywise_gateway"), std::string::npos) << Tables();
    c.Close();
    Stop(*server);
  }

  ASSERT_TRUE(bed_->Exec("gw", {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=0"}));
  ASSERT_TRUE(StartTheGateway());
  std::string served;
  for (const char* port : {"22", "7070"}) {
    std::thread listener = Serve("gw", {"tcp-answer", port, "1", "8"}, served);
    const std::string asked = Probe("c1", {"tcp-ask", "2001:db8:2::1", port});
    listener.join();
    EXPECT_EQ(asked, std::string(port) == "22" ? "answer\n" : "timeout\n") << "port " << port;
  }
  std::thread outside = Serve("inet", {"tcp-answer", "7071", "1", "8"}, served);
  EXPECT_EQ(Probe("c1", {"tcp-ask", "2001:db8:1::1", "7071"}), "timeout\n")
      << "IPv6 passed the gateway";
  outside.join();
  StopTheGateway();
}

}  // namespace
}  // namespace qw
