// Redirection with real peers on the test bed: a customer that got its lease from our DHCP
// control opens a web page with curl and lands on the portal, in both redirect modes. The
// gateway's frame handling is reduced here to what redirection needs (blocked requests to
// port 80 and the answers to them), so this runs before the gateway engine exists.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "CommonQuaywise/ServerLock.h"
#include "gateway/DHCPServer.h"
#include "gateway/GatewayFrames.h"
#include "gateway/GatewayHostSetup.h"
#include "gateway/MyNat.h"
#include "gateway/Redirector.h"
#include "gateway/Snoop.h"
#include "platform/TunDevice.h"
#include "support/DataFolder.h"
#include "support/TestBed.h"

namespace qw {
namespace {

using test::Ip;

const uint32_t kBedPublic = Ip(198, 51, 100, 2);
const uint32_t kLanAddress = Ip(10, 1, 2, 1);

TMacAddress MacOf(test::TestBed& bed, const std::string& ns, const std::string& adapter) {
  const std::string text = bed.Mac(ns, adapter);
  return text.empty() ? TMacAddress{} : StrToMac(text);
}

bool InLan(uint32_t address) {
  return (address & 0xFFFFFF00u) == (kLanAddress & 0xFFFFFF00u);
}

// The local web server of mode 0: answers every request with a small page and remembers
// the peer address it saw.
class PortalStandIn {
 public:
  PortalStandIn() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(80);
    ok_ = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
          ::listen(fd_.Get(), 8) == 0;
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~PortalStandIn() {
    thread_.request_stop();
    ::shutdown(fd_.Get(), SHUT_RDWR);
  }
  bool Ok() const { return ok_; }
  uint32_t LastPeer() const { return peer_.load(); }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      UniqueFd c(::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
      if (!c.Valid()) return;
      peer_ = ntohl(peer.sin_addr.s_addr);
      char buf[2048];
      (void)::recv(c.Get(), buf, sizeof buf, 0);
      static const std::string page =
          "HTTP/1.0 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nportal page\n";
      (void)::send(c.Get(), page.data(), page.size(), MSG_NOSIGNAL);
    }
  }

  UniqueFd fd_;
  bool ok_ = false;
  std::atomic<uint32_t> peer_{0};
  std::jthread thread_;
};

// A web server in the internet namespace that answers with the start of a long page and
// then keeps the connection open: whether a reset of ours ended it tells whether the reset
// sat where the server accepts it.
class HeldOpenServer {
 public:
  HeldOpenServer(const std::string& ns, uint32_t address) {
    thread_ = std::jthread([this, ns, address] { Serve(ns, address); });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::seconds(30), [this] { return listening_ != 0; });
  }
  bool Listening() {
    std::lock_guard lock(mutex_);
    return listening_ == 1;
  }
  // Waits for the outcome: "reset" when the peer's reset ended the connection.
  std::string Outcome() {
    thread_.join();
    return outcome_;
  }

 private:
  void Serve(const std::string& ns, uint32_t address) {
    UniqueFd target(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd listener;
    if (target.Valid() && ::setns(target.Get(), CLONE_NEWNET) == 0) {
      listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(80);
      at.sin_addr.s_addr = htonl(address);
      if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::listen(listener.Get(), 4) != 0)
        listener.Reset();
    }
    {
      std::lock_guard lock(mutex_);
      listening_ = listener.Valid() ? 1 : 2;
    }
    ready_.notify_all();
    if (!listener.Valid()) return;
    pollfd p{listener.Get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return void(outcome_ = "no connection");
    UniqueFd c(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[2048];
    (void)::recv(c.Get(), buf, sizeof buf, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe real page";
    (void)::send(c.Get(), head.data(), head.size(), MSG_NOSIGNAL);
    timeval wait{15, 0};  // for the reset, which a busy machine may send late
    ::setsockopt(c.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (;;) {
      ssize_t n = ::recv(c.Get(), buf, sizeof buf, 0);
      if (n > 0) continue;  // the device's own segments
      if (n < 0 && errno == ECONNRESET)
        outcome_ = "reset";
      else if (n == 0)
        outcome_ = "closed by the device";
      else
        outcome_ = "still open";
      return;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  int listening_ = 0;
  std::string outcome_ = "nothing";
  std::jthread thread_;
};

// Runs one mode: lease, then curl from the customer; gives curl's output with headers.
struct BedRun {
  std::string curlOutput;
  std::string serverOutcome;
  std::string leaseIp;
  uint32_t portalPeer = 0;
};

BedRun RunMode(uint8_t mode, std::string& skip) {
  BedRun run;
  test::ScopedDataFolder data;
  test::TestBed bed({"--customers", "1"});
  if (!bed.Why().empty()) {
    skip = bed.Why();
    return run;
  }
  for (const char* tool : {"curl", "nft", "dnsmasq"}) {
    if (!FindExecutable(tool) && !FindExecutable(std::string("/usr/sbin/") + tool)) {
      skip = std::string(tool) + " is not installed";
      return run;
    }
  }

  const TMacAddress wanMac = MacOf(bed, "gw", "wan0");
  const TMacAddress lanMac = MacOf(bed, "gw", "lan0");
  const TMacAddress inetMac = MacOf(bed, "inet", "inet0");
  EXPECT_NE(inetMac, TMacAddress{});
  EXPECT_TRUE(bed.Enter("gw"));

  TGatewayHostSetup host;
  TGatewayHostPlan plan;
  plan.InternetAdapter = "wan0";
  plan.LanAdapter = "lan0";
  plan.LanAddress = kLanAddress;
  plan.TcpPorts = {80, 9393};
  plan.UdpPorts = {67};
  EXPECT_TRUE(host.Prepare(plan)) << data.Log();

  TDHCPServer dhcp;
  dhcp.StartOctet = 50;
  dhcp.SubnetPrefix = "10.1.2";
  dhcp.ServerAddress = "10.1.2.1";
  dhcp.FirstDNS = "198.51.100.1";
  EXPECT_NO_THROW(dhcp.Start());

  TMyNat nat;
  nat.PublicAddress = kBedPublic;
  nat.Enabled = true;
  TSnoop wan, lan;
  TRedirector redirector;
  redirector.RedirectMode = mode;
  redirector.InternetGatewayMac = inetMac;
  redirector.InternetAdapterMac = wanMac;
  redirector.LanAdapterMac = lanMac;
  redirector.InternetAdapterAddress = kBedPublic;
  redirector.LanAddressText = "10.1.2.1";
  redirector.InternetSender = &wan;
  redirector.LanSender = &lan;
  redirector.Nat = &nat;

  std::unique_ptr<TTunDevice> tun;
  std::unique_ptr<PortalStandIn> portal;
  std::jthread tunReader;
  if (mode == 0) {
    tun = std::make_unique<TTunDevice>("qwredir0", Ip(192, 168, 99, 1), 24);
    portal = std::make_unique<PortalStandIn>();
    EXPECT_TRUE(portal->Ok());
    redirector.LocalInjector = [&](const uint8_t* p, size_t n) { tun->Write(p, n); };
    tunReader = std::jthread([&](std::stop_token stop) {
      uint8_t buffer[2048];
      while (!stop.stop_requested()) {
        size_t n = tun->Read(buffer, sizeof buffer, 50);
        if (n == 0) continue;
        ServerLockGuard lock(ServerLock());
        redirector.RedirectLocalAnswer(buffer, n);
      }
    });
  }

  // What the gateway does with blocked web traffic, and nothing else.
  lan.OnCapture = [&](TSnoop&, const TCapturedFrame& captured) {
    std::vector<uint8_t> f(captured.Data, captured.Data + captured.CapturedLength);
    TFrameView v(f.data(), f.size());
    if (!v.IsTCP() || v.DestinationPort() != 80 || !InLan(v.SourceAddress()) ||
        v.DestinationAddress() == kLanAddress)
      return;
    redirector.RedirectRequest(v, static_cast<uint8_t>(v.SourceAddress() & 0xFF));
  };
  wan.OnCapture = [&](TSnoop&, const TCapturedFrame& captured) {
    std::vector<uint8_t> f(captured.Data, captured.Data + captured.CapturedLength);
    TFrameView v(f.data(), f.size());
    if (!v.IsIPv4()) return;
    if (v.DestinationAddress() == kBedPublic) nat.TranslateBack(v);
    if (InLan(v.DestinationAddress()))
      redirector.RedirectResponse(v, static_cast<uint8_t>(v.DestinationAddress() & 0xFF));
  };
  wan.SetAdapterName("wan0");
  lan.SetAdapterName("lan0");
  for (TSnoop* s : {&wan, &lan}) {
    s->ReadTimeOut = 1;
    s->Open();
    EXPECT_TRUE(s->Active()) << s->LastError();
  }
  bed.Leave();

  std::map<std::string, std::string> lease = bed.Lease(1);
  run.leaseIp = lease["ip"];
  // Mode 1 talks to a server of the test that holds its connection open; mode 0 never
  // reaches a server of the internet.
  EXPECT_TRUE(bed.Exec("inet", {"ip", "addr", "add", "198.51.100.3/24", "dev", "inet0"}));
  std::unique_ptr<HeldOpenServer> server;
  if (mode == 1) {
    server = std::make_unique<HeldOpenServer>(bed.Ns("inet"), Ip(198, 51, 100, 3));
    EXPECT_TRUE(server->Listening());
  }
  if (!run.leaseIp.empty())
    bed.Exec("c1", {"curl", "-s", "-i", "--max-time", "20", "http://198.51.100.3/index.html"},
             &run.curlOutput);
  if (server) run.serverOutcome = server->Outcome();
  if (portal) run.portalPeer = portal->LastPeer();

  wan.Close();
  lan.Close();
  tunReader = {};
  dhcp.Stop();
  return run;
}

TEST(RedirectOnTheTestBed, AnswerReplacementGivesTheCustomerThe302) {
  std::string skip;
  BedRun run = RunMode(1, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_FALSE(run.leaseIp.empty()) << "no lease from our DHCP server";
  EXPECT_TRUE(std::regex_search(
      run.curlOutput,
      std::regex("^HTTP/1\\.1 302 Temporary Redirect\r\n"
                 "Location: http://10\\.1\\.2\\.1/login\\.htm\\?Par=[0-9]{1,3}\r\n"
                 "Content-Length: 28\r\nContent-Type: text/html\r\nCache-control: no-cache\r\n"
                 "\r\n<html><body></body></html>\r\n$")))
      << run.curlOutput;
  EXPECT_EQ(run.curlOutput.find("the real page"), std::string::npos);
  EXPECT_EQ(run.serverOutcome, "reset") << "the web server did not take the reset";
}

TEST(RedirectOnTheTestBed, TransparentRewriteBringsTheCustomerToTheLocalWebServer) {
  std::string skip;
  BedRun run = RunMode(0, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_FALSE(run.leaseIp.empty()) << "no lease from our DHCP server";
  EXPECT_NE(run.curlOutput.find("portal page"), std::string::npos) << run.curlOutput;
  const uint32_t octet = static_cast<uint32_t>(std::stoi(run.leaseIp.substr(7)));
  EXPECT_EQ(run.portalPeer, Ip(192, 168, 99, 0) | octet) << "the portal knows the device";
}

}  // namespace
}  // namespace qw
