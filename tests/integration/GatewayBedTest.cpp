// The real server as the hotspot gateway of the namespace test bed: it runs inside the
// gateway's namespace on its two adapters, in both layouts of the customers' LAN (devices
// on the LAN adapter's own network, or behind a router). Its DHCP server leases the
// customer an address, its redirection sends the customer's web request to the portal
// until a login over the command port opens a session for the customer's address, the
// session's counter grows by what the customer sends and its group's band limits hold, a
// logout blocks the customer again, and a white-listed device passes without any login.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/Md5.h"
#include "gateway/GatewayBedServer.h"
#include "platform/Process.h"
#include "support/FrameClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"
#include "support/TestValues.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;
using test::Layout;

struct BedCase {
  Layout layout;
  int redirectMode;
};

std::string Name(const BedCase& c) {
  return std::string(c.layout == Layout::kRouter ? "Router" : "AccessPoint") + "Mode" +
         std::to_string(c.redirectMode);
}
void PrintTo(const BedCase& c, std::ostream* os) {
  *os << Name(c);
}

using test::ValueOf;

// A field of one of iperf3's JSON totals ("sum_sent", "sum_received"); 0 when missing.
double IperfTotal(const std::string& json, const std::string& total, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(
          json, m, std::regex("\"" + total + "\":\\s*\\{[^}]*?\"" + field + "\":\\s*([0-9.eE+]+)")))
    return 0;
  return std::stod(m[1].str());
}

// The bed's fixture with the steps of a customer's device and its client.
class GatewayBed : public test::GatewayBedServer {
 protected:
  // How long a reply of the command port may take on a busy machine; it ends the wait
  // when it comes.
  static constexpr std::chrono::seconds kReplyWait{120};

  // The customer's address: a lease from our DHCP server on the LAN, the router's
  // customers have theirs from the bed. "" when no lease came.
  std::string CustomerAddress(int customer, std::map<std::string, std::string>* lease = nullptr) {
    if (BedLayout() == Layout::kRouter) return "10.7.7." + std::to_string(10 + customer);
    std::map<std::string, std::string> got = bed_->Lease(customer);
    if (lease) *lease = got;
    return got["ip"];
  }

  // curl from the customer: its output with the headers, "" when nothing came within the
  // time a busy machine may need.
  std::string CustomerGet(int customer, const std::string& url, int seconds = 60) {
    std::string out;
    bed_->Exec(Customer(customer),
               {"curl", "-sS", "-i", "--max-time", std::to_string(seconds), url}, &out);
    return out;
  }
  // Whether an echo of the customer is answered: one a second until one is, for as long
  // as a busy machine may need.
  bool CustomerPings(int customer) {
    return bed_->Exec(Customer(customer), {"busybox", "ping", "-c", "1", "-w", "20", kInetHost});
  }
  // Whether none of three echoes, each given 2 s, is answered.
  bool CustomerPingsBlocked(int customer) {
    return !bed_->Exec(Customer(customer),
                       {"busybox", "ping", "-c", "3", "-i", "0.2", "-W", "2", kInetHost});
  }
  static std::string Customer(int customer) { return "c" + std::to_string(customer); }

  // What a device that is not logged in gets for the outside page: the portal's login
  // page in place of the page asked for.
  void ExpectSentToThePortal(const std::string& reply, int mode) {
    if (mode == 1) {
      EXPECT_TRUE(std::regex_search(
          reply, std::regex("^HTTP/1\\.1 302 Temporary Redirect\r\n"
                            "Location: http://10\\.1\\.2\\.1/login\\.htm\\?Par=[0-9]{1,3}\r\n")))
          << reply << Log();
    } else {
      // The server's own web server answered, in place of the one asked for.
      EXPECT_NE(reply.find("\r\nServer: Webserver\r\n"), std::string::npos) << reply << Log();
    }
    EXPECT_EQ(reply.find(kInetPageText), std::string::npos) << reply;
  }

  // A login for the device's address, as the hotspot devices' clients ask it; the
  // session's IDUser, "" when refused. On a connection of its own, made now: the server
  // closes one that stays silent for 30 s, as it would while a busy machine leases.
  std::string LogIn(test::ServerProcess& server, const std::string& ip) {
    FrameClient c = Connect(server);
    const std::string login =
        c.Request("TipoMessaggio=10\r\nIP=" + ip +
                      "\r\nLogin=demo2026\r\nPassword=" + ComputePasswordMD5("demo26"),
                  kReplyWait);
    EXPECT_EQ(login.find("ErrorMsg="), std::string::npos) << login;
    const std::string idUser = ValueOf(login, "IDUser");
    EXPECT_FALSE(idUser.empty()) << login << Log();
    return login.find("ErrorMsg=") == std::string::npos ? idUser : std::string();
  }
  // The device's client: the session's workstation row is named after its address.
  FrameClient DeviceClient(test::ServerProcess& server, const std::string& ip) {
    FrameClient device = Connect(server);
    const std::string hello =
        device.Request("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=" + ip +
                           "\r\nWINDOWS=FALSE\r\nVersione=450\r\nPOSTLOGIN=FALSE",
                       kReplyWait);
    EXPECT_EQ(hello.find("ErrorMsg="), std::string::npos) << hello;
    return device;
  }

  // The session's traffic in KB, as the server reports it to the customer's client.
  long TrafficKB(FrameClient& c, const std::string& idUser) {
    const std::string status = c.Request("TipoMessaggio=12\r\nIDUser=" + idUser, kReplyWait);
    const std::string kb = ValueOf(status, "TrafficoGenerato");
    EXPECT_FALSE(kb.empty()) << status;
    return kb.empty() ? -1 : std::stol(kb);
  }

  // An iperf3 run of the customer against the outside server, as its JSON report. Under
  // -J iperf3 exits with 0 whatever happened and says what failed in "error". Its server
  // takes one test at a time and turns a client away (closing the connection, often with
  // a reset) while it still ends the previous one: a run that connected no stream is
  // asked again a moment later.
  std::string Iperf(int customer, std::vector<std::string> options,
                    const std::string& host = kInetHost) {
    std::vector<std::string> argv = {"iperf3", "-c", host, "--connect-timeout", "20000", "-J"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string json;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const bool ran = bed_->Exec(Customer(customer), argv, &json, std::chrono::seconds(180));
      if (ran && json.find("\"error\":") == std::string::npos) return json;
      if (!std::regex_search(json, std::regex("\"connected\":\\s*\\[\\]"))) break;
      std::this_thread::sleep_for(1s);
    }
    ADD_FAILURE() << "iperf3 failed:\n" << json;
    return json;
  }
};

// The login test, in both layouts and both redirect modes.
class GatewayOnTheTestBed : public GatewayBed, public ::testing::WithParamInterface<BedCase> {
 protected:
  Layout BedLayout() const override { return GetParam().layout; }
};

TEST_P(GatewayOnTheTestBed, ACustomerIsSentToThePortalUntilLoggedInAndCountedWhileItIs) {
  const int mode = GetParam().redirectMode;
  WriteGatewaySettings(mode);
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());

  std::map<std::string, std::string> lease;
  const std::string ip = CustomerAddress(1, &lease);
  if (BedLayout() == Layout::kAccessPoint) {
    // A lease from the pool, with this server as router and the configured DNS.
    ASSERT_FALSE(ip.empty()) << "no lease\n" << Log() << Output();
    EXPECT_TRUE(std::regex_match(
        ip, std::regex("10\\.1\\.2\\.([5-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-4])")))
        << ip;
    EXPECT_EQ(lease["router"], "10.1.2.1");
    EXPECT_EQ(lease["dns"], "198.51.100.1");
  }

  // Not logged in: the web request lands on the portal's login page, nothing else passes
  // but DNS.
  ExpectSentToThePortal(CustomerGet(1, kInetPage), mode);
  EXPECT_TRUE(CustomerPingsBlocked(1));
  EXPECT_TRUE(bed_->Exec("c1", test::TestBed::Lookup("shop.test", kInetHost)))
      << "DNS to the configured server passes";

  const std::string idUser = LogIn(*server, ip);
  ASSERT_FALSE(idUser.empty());
  FrameClient device = DeviceClient(*server, ip);

  const std::string after = CustomerGet(1, kInetPage);
  EXPECT_NE(after.find(kInetPageText), std::string::npos) << after << Log();
  EXPECT_TRUE(CustomerPings(1));

  // An iperf3 upload: the session counts what crossed, with its headers (a few percent),
  // and no more than what was sent.
  const long kbBefore = TrafficKB(device, idUser);
  const std::string iperf = Iperf(1, {"-n", "4M"});
  const long grown = TrafficKB(device, idUser) - kbBefore;
  const double sent = IperfTotal(iperf, "sum_sent", "bytes");
  const double received = IperfTotal(iperf, "sum_received", "bytes");
  ASSERT_GT(received, 1024 * 1024) << iperf;
  EXPECT_GE(grown, static_cast<long>(received / 1024)) << iperf;
  EXPECT_LE(grown, static_cast<long>(sent * 1.10 / 1024) + 16) << iperf;

  // Logged out: blocked again.
  const std::string logout = device.Request("TipoMessaggio=11\r\nIDUser=" + idUser, kReplyWait);
  EXPECT_EQ(logout.find("ErrorMsg="), std::string::npos) << logout;
  const std::string again = CustomerGet(1, kInetPage);
  EXPECT_EQ(again.find(kInetPageText), std::string::npos) << again;
  if (mode == 1) {
    EXPECT_NE(again.find("302 Temporary Redirect"), std::string::npos) << again;
  }
  EXPECT_TRUE(CustomerPingsBlocked(1));

  device.Close();
  Stop(*server);
  EXPECT_EQ(Log().find("Unable to start internal DCHP server"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Layouts, GatewayOnTheTestBed,
                         ::testing::Values(BedCase{Layout::kAccessPoint, 1},
                                           BedCase{Layout::kAccessPoint, 0},
                                           BedCase{Layout::kRouter, 1},
                                           BedCase{Layout::kRouter, 0}),
                         [](const auto& info) { return Name(info.param); });

// Devices on the LAN adapter's own network, answer replacement.
using GatewayOnTheTestBedAccessPoint = GatewayBed;

TEST_F(GatewayOnTheTestBedAccessPoint, AWhiteListedDevicePassesWithoutLoginAndNoOtherDoes) {
  WhiteList(1);
  WriteGatewaySettings(1);
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  ASSERT_FALSE(CustomerAddress(1).empty()) << "no lease\n" << Log() << Output();
  ASSERT_FALSE(CustomerAddress(2).empty()) << "no lease\n" << Log() << Output();

  const std::string page = CustomerGet(1, kInetPage);
  EXPECT_NE(page.find(kInetPageText), std::string::npos) << page << Log();
  EXPECT_TRUE(CustomerPings(1));

  ExpectSentToThePortal(CustomerGet(2, kInetPage), 1);
  EXPECT_TRUE(CustomerPingsBlocked(2));

  Stop(*server);
}

// The band of the customer's group, in kilobytes per second, holds in each direction: the
// TCP payload rate iperf3's receiver measures over a few seconds, past the unthrottled
// start of the session and TCP's slow start, is at most 10 % over it (the limiter counts
// whole frames and lets them run up to 10 % over the band; the payload is some 5 % less
// than the frames). A machine whose cores are busy may forward less than the band, so
// below it only half is asked for: enough to show a band in the wrong unit. The limits
// differ, so that a swapped direction shows as the upload running over its band.
TEST_F(GatewayOnTheTestBedAccessPoint, TheGroupsBandLimitsHoldInEachDirection) {
  constexpr int kUploadKBs = 300;
  constexpr int kDownloadKBs = 500;
  ExecuteOnDatabase(
      "UPDATE Groups SET LimitUploadBand=1, UploadBand=" + std::to_string(kUploadKBs) +
      ", LimitDownloadBand=1, DownloadBand=" + std::to_string(kDownloadKBs) +
      " WHERE IDGroup=(SELECT IDGroup FROM Users WHERE Login='demo2026')");
  WriteGatewaySettings(1);
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  const std::string ip = CustomerAddress(1);
  ASSERT_FALSE(ip.empty()) << "no lease\n" << Log() << Output();
  ASSERT_FALSE(LogIn(*server, ip).empty());

  // Two seconds omitted, five measured: long enough that the one burst of 50 frames the
  // limiter lets through after a pause is a few percent of the total.
  const std::vector<std::string> timing = {"-O", "2", "-t", "5"};
  struct Direction {
    const char* name;
    std::vector<std::string> options;
    double limitKBs;
  };
  for (Direction d :
       {Direction{"upload", {}, kUploadKBs}, Direction{"download", {"-R"}, kDownloadKBs}}) {
    d.options.insert(d.options.end(), timing.begin(), timing.end());
    const std::string json = Iperf(1, d.options);
    const double bytes = IperfTotal(json, "sum_received", "bytes");
    const double seconds = IperfTotal(json, "sum_received", "seconds");
    ASSERT_GT(seconds, 0) << d.name << "\n" << json;
    const double kbs = bytes / seconds / 1000;
    std::printf("%s: %.1f KB/s for a band of %.0f\n", d.name, kbs, d.limitKBs);
    EXPECT_LE(kbs, d.limitKBs * 1.10)
        << d.name << ": " << kbs << " KB/s for a band of " << d.limitKBs << "\n"
        << json;
    EXPECT_GE(kbs, d.limitKBs * 0.50)
        << d.name << ": " << kbs << " KB/s for a band of " << d.limitKBs << "\n"
        << json;
  }

  Stop(*server);
}

// A customer downloading at the full 20 KB/s of his band still gets his pings answered
// promptly: the band's queue holds some 200 ms, not the half megabyte that used to stand in
// front of him (8 s pings), and the pings have their own turn in it, so that the
// download's backlog does not crowd them out (1 of 8 answered, when they queued behind
// it). Pings start once the download's first burst has gone. The download still gets its
// band (its first 50 frames go unthrottled, so a little more).
TEST_F(GatewayOnTheTestBedAccessPoint, APingDuringADownloadAtALowBandStaysShort) {
  ExecuteOnDatabase(
      "UPDATE Groups SET LimitUploadBand=0, LimitDownloadBand=1, DownloadBand=20 "
      "WHERE IDGroup=(SELECT IDGroup FROM Users WHERE Login='demo2026')");
  WriteGatewaySettings(1);
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  const std::string ip = CustomerAddress(1);
  ASSERT_FALSE(ip.empty()) << "no lease\n" << Log() << Output();
  ASSERT_FALSE(LogIn(*server, ip).empty());

  // The download's unthrottled start holds the direction back for some 3.4 s (75 KB at the
  // band), longer on busy cores where iperf3 starts late: the pings measured start once a
  // single one comes back promptly.
  std::string json;
  std::thread download([&] { json = Iperf(1, {"-R", "-t", "11"}); });
  const std::regex time("time=([0-9.]+) ms");
  const auto probeDeadline = std::chrono::steady_clock::now() + 8s;
  std::this_thread::sleep_for(2s);
  while (std::chrono::steady_clock::now() < probeDeadline) {
    std::string one;
    bed_->Exec("c1", {"busybox", "ping", "-c", "1", "-W", "1", kInetHost}, &one);
    std::smatch m;
    if (std::regex_search(one, m, time) && std::stod(m[1].str()) < 400) break;
  }
  std::string pings;
  bed_->Exec("c1", {"busybox", "ping", "-c", "8", "-i", "0.3", "-W", "1", kInetHost}, &pings);
  download.join();
  std::vector<double> times;
  for (auto it = std::sregex_iterator(pings.begin(), pings.end(), time);
       it != std::sregex_iterator(); ++it)
    times.push_back(std::stod((*it)[1].str()));
  // Most are answered (one may meet a TCP burst the queue cannot hold), none after seconds.
  ASSERT_GE(times.size(), 6u) << pings << "\n" << json;
  const double worst = *std::max_element(times.begin(), times.end());
  std::printf("pings during a 20 KB/s download: %zu of 8 answered, worst %.1f ms\n", times.size(),
              worst);
  EXPECT_LT(worst, 400.0) << pings;
  const double kbs = IperfTotal(json, "sum_received", "bytes") /
                     IperfTotal(json, "sum_received", "seconds") / 1000;
  std::printf("download at %.2f KB/s for a band of 20\n", kbs);
  // The drops slow TCP down, not far below its band (the suite's other tests share the
  // cores: 15.7 KB/s seen there, 23-25 alone).
  EXPECT_GT(kbs, 20 * 0.5) << json;

  Stop(*server);
}

// A server beyond the internet's router, off the gateway's own networks (the filter lets
// everything through to those), over a link of 1400 bytes between the gateway and that
// router (a DSL line), while the customers and the far server have 1500. One bed and one
// server start for both parts below: the bed's tests are many.
class GatewayBeyondANarrowLink : public GatewayBed {
 protected:
  std::vector<std::string> MoreBedOptions() const override { return {"--wan-mtu", "1400"}; }
  static constexpr const char* kFarHost = "203.0.113.2";
};

// Before the login, a web request whose head is larger than the narrow link (a 3,000-byte
// header) crosses the gateway's hop like any forwarded frame (MSS clamped, size checked)
// and is redirected to the portal; it used to be lost.
//
// The gateway clamps the MSS of the connections crossing it, so that a 5 MB download and
// upload go through at once (they stalled at 64 KB), and it answers a DF ping too large for
// the narrow link with fragmentation needed, naming the link's MTU, while one that fits is
// answered by the far server; a ping too large without DF is fragmented, as a router does,
// and answered.
//
// A deny list on a name holds on HTTPS when the ClientHello naming it comes in two segments
// (post-quantum key shares make ClientHellos larger than a segment): the second segment,
// which completes the name, is answered with a reset, so the server never has the
// ClientHello whole; a ClientHello of another name, split alike, reaches it whole.
TEST_F(GatewayBeyondANarrowLink, EveryPathIsAHopLargePacketsPassAndSplitClientHellosFiltered) {
  if (!FindExecutable("ping")) GTEST_SKIP() << "ping (iputils-ping) is not installed";
  ExecuteOnDatabase(
      "UPDATE Groups SET UrlFilterType=1, UrlFilter='evil.example' "
      "WHERE IDGroup=(SELECT IDGroup FROM Users WHERE Login='demo2026')");
  WriteGatewaySettings(1);
  auto server = Start();
  ASSERT_TRUE(Connect(*server).Valid());
  const std::string ip = CustomerAddress(1);
  ASSERT_FALSE(ip.empty()) << "no lease\n" << Log() << Output();

  std::string large;
  bed_->Exec("c1",
             {"curl", "-sS", "-i", "--max-time", "20", "-H", "X-Filler: " + std::string(3000, 'f'),
              std::string("http://") + kFarHost + "/index.html"},
             &large);
  ExpectSentToThePortal(large, 1);

  ASSERT_FALSE(LogIn(*server, ip).empty());
  // The link's MTU that the request taught the customer is forgotten, so that its own
  // stack does not cut the ping itself.
  EXPECT_TRUE(bed_->Exec("c1", {"ip", "route", "flush", "cache"}));
  std::string fragmented;
  bed_->Exec("c1",
             {"ping", "-c", "3", "-i", "0.2", "-W", "10", "-M", "dont", "-s", "1450", kFarHost},
             &fragmented);
  EXPECT_NE(fragmented.find("3 packets transmitted, 3 received"), std::string::npos)
      << fragmented << Log();

  for (const char* direction : {"upload", "download"}) {
    std::vector<std::string> options = {"-n", "5M"};
    if (std::string(direction) == "download") options.push_back("-R");
    const auto start = std::chrono::steady_clock::now();
    const std::string json = Iperf(1, options, kFarHost);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double sent = IperfTotal(json, "sum_sent", "bytes");
    const double bytes = IperfTotal(json, "sum_received", "bytes");
    std::printf("%s of 5 MB over a 1400-byte link: %.0f bytes sent, %.0f received in %.2f s\n",
                direction, sent, bytes, seconds);
    // The receiver's count stops when the sender has written the last byte: what still
    // waits in its socket then (megabytes, on busy cores) is not in it. The stall was at
    // 64 KB, and never ended: the transfer's end is the event waited for (how fast it goes
    // is the forwarding benchmark's).
    EXPECT_GE(sent, 5.0 * 1024 * 1024) << direction << "\n" << json;
    EXPECT_GE(bytes, 1.0 * 1024 * 1024) << direction << "\n" << json;
  }

  std::string tooLarge;
  bed_->Exec("c1", {"ping", "-c", "2", "-i", "0.2", "-W", "5", "-M", "do", "-s", "1472", kFarHost},
             &tooLarge);
  EXPECT_TRUE(std::regex_search(tooLarge, std::regex("mtu ?= ?1400"))) << tooLarge;
  EXPECT_TRUE(bed_->Exec("c1", {"ping", "-c", "1", "-w", "20", "-M", "do", "-s", "1372", kFarHost}))
      << "a DF ping that fits the link is answered";

  const std::string probe = test::SourceDir() + "/tests/support/netbed_probe.py";
  std::thread tlsServer([&] { bed_->Exec("far", {"python3", probe, "hello-server", "443", "2"}); });
  std::string refused, allowed;
  bed_->Exec("c1", {"python3", probe, "split-hello", kFarHost, "443", "www.evil.example"},
             &refused);
  bed_->Exec("c1", {"python3", probe, "split-hello", kFarHost, "443", "shop.example"}, &allowed);
  tlsServer.join();
  EXPECT_EQ(refused.substr(0, refused.find('\n')), "reset") << refused << Log();
  EXPECT_EQ(allowed.substr(0, allowed.find('\n')), "whole") << allowed << Log();

  Stop(*server);
}

}  // namespace
}  // namespace qw
