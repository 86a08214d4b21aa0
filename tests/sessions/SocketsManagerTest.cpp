// The command server on loopback: framing on the wire, dispatch, the peer gate, routing,
// console notices, the protocol trace and misbehaving peers.
#include "sessions/SocketsManager.h"

#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerLock.h"
#include "sessions/SessionsEngines.h"
#include "support/DataFolder.h"
#include "support/FrameClient.h"
#include "support/LoopCall.h"
#include "support/Occurrences.h"
#include "support/ServerProcess.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

// The protocol trace to the consoles of the test's server.
class ConsoleTrace : public TRemoteLogSender {
 public:
  explicit ConsoleTrace(TSocketsManager& server) : server_(server) {}
  void SendRemoteLog(const std::string& body) override { server_.SendToManager(body, -1, -1); }

 private:
  TSocketsManager& server_;
};

// A command server on a loopback port with its engine loop on a thread of its own.
class SocketsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig.Set(std::make_unique<TServerConfig>());
    StartServer({});
  }
  void StartServer(TTransportLimits limits) {
    server_ = std::make_unique<TSocketsManager>(*loop_, 0, "127.0.0.1", limits);
    WireSocketsManager(*server_);
    RemoteLogSender.Set(std::make_shared<ConsoleTrace>(*server_));
    // An echo of the request's keys, for dispatch tests, on a number any client may send.
    server_->RegisterHandler(47, [this](TMessageContext& ctx) {
      ++handled_;
      ctx.SendReply("Echo=" + ctx.Values.StringValue("Data", true, ""));
    });
    server_->RegisterHandler(253, [](TMessageContext& ctx) {
      ctx.Info()->IDOperator = 1;
      ctx.SendReply("IDOperator=1");
    });
    server_->Open();
    ASSERT_TRUE(server_->Active());
    thread_ = std::thread([this] { loop_->Run(); });
  }
  // A server of its own limits in place of the fixture's.
  void RestartWith(TTransportLimits limits) {
    loop_->Stop();
    thread_.join();
    server_.reset();
    loop_ = std::make_unique<EventLoop>();
    StartServer(limits);
  }
  void TearDown() override {
    loop_->Stop();
    thread_.join();
    RemoteLogSender.Clear();
    server_.reset();
    SetRemoteLogMask(0);
    ServerConfig.Reset();
  }

  FrameClient Client() { return FrameClient::Connect(server_->Port()); }
  // A connection that said it is a console (alive 23 with kind 8), without an operator.
  FrameClient AnnouncedConsole(int idManager) {
    FrameClient c = Client();
    c.Send("TipoMessaggio=23\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=" +
           std::to_string(idManager));
    EXPECT_TRUE(WaitFor([&] { return server_->FindManagerSocket(idManager) != 0; }));
    return c;
  }
  // A console on which an operator has logged in (the operator check is the operators
  // manager's, tested with it; here a stand-in marks the connection).
  FrameClient Console(int idManager) {
    FrameClient c = AnnouncedConsole(idManager);
    EXPECT_EQ(c.Request("TipoMessaggio=253\r\nLogin=op\r\nPassword=pw"), "IDOperator=1");
    // The reply reaches the client before its handler has finished (and traced it).
    Drain();
    return c;
  }
  // Returns once the handler running on the loop now (if any) has finished.
  void Drain() { test::RunOnLoop(*loop_); }
  template <class Pred>
  bool WaitFor(Pred pred) {
    return test::WaitUntil(pred, 5s);
  }

  test::ScopedDataFolder data_;
  std::unique_ptr<EventLoop> loop_ = std::make_unique<EventLoop>();
  std::unique_ptr<TSocketsManager> server_;
  std::thread thread_;
  std::atomic<int> handled_{0};
};

TEST_F(SocketsManagerTest, FramesAreReassembledWhateverTheSegments) {
  FrameClient c = Client();
  // Two frames in one segment: two replies in order.
  c.SendRaw(FrameMessage("TipoMessaggio=47\r\nData=one") +
            FrameMessage("TipoMessaggio=47\r\nData=two"));
  EXPECT_EQ(c.Receive(), "Echo=one");
  EXPECT_EQ(c.Receive(), "Echo=two");
  // One frame a byte at a time: handled once.
  std::string frame = FrameMessage("TipoMessaggio=47\r\nData=slow");
  for (char ch : frame) {
    c.SendRaw(std::string_view(&ch, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(c.Receive(), "Echo=slow");
  EXPECT_EQ(handled_.load(), 3);
}

// A console's address counts once an operator has logged in on it.
TEST_F(SocketsManagerTest, ServedConsolesAreFoundByTheirAddress) {
  FrameClient announced = AnnouncedConsole(3);
  EXPECT_FALSE(server_->HasServedConsoleAt("127.0.0.1"));
  FrameClient console = Console(4);
  EXPECT_TRUE(server_->HasServedConsoleAt("127.0.0.1"));
  EXPECT_FALSE(server_->HasServedConsoleAt("127.0.0.2"));
  EXPECT_FALSE(server_->HasServedConsoleAt(""));
}

TEST_F(SocketsManagerTest, UnknownAndMalformedNumbersAreIgnoredWithoutReply) {
  FrameClient c = Client();
  for (const char* body : {"TipoMessaggio=300", "TipoMessaggio=0", "TipoMessaggio=213",
                           "TipoMessaggio=abc", "TipoMessaggio=", "Data=x", "TipoMessaggio=15"})
    c.Send(body);
  // The blanks around the number do not matter.
  EXPECT_EQ(c.Request("TipoMessaggio= 47 \r\nData=after"), "Echo=after");
  EXPECT_EQ(handled_.load(), 1);
  EXPECT_EQ(data_.Log().find("\"0\""), std::string::npos) << data_.Log();
}

TEST_F(SocketsManagerTest, AHandlerFailureIsLoggedMaskedAndReleasesTheLock) {
  server_->RegisterHandler(
      19, [](TMessageContext&) -> void { throw std::runtime_error("no such table"); });
  FrameClient c = Client();
  // A workstation's request: the connection says it is one (no hello handler here).
  c.Send("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=pc1");
  c.Send("TipoMessaggio=19\r\nLogin=bob\r\nPassword=hunter2");
  // The next message is served, from another thread too.
  EXPECT_EQ(c.Request("TipoMessaggio=47\r\nData=next"), "Echo=next");
  // Free between handlers: a lock left taken fails here instead of hanging the test.
  Drain();
  ASSERT_TRUE(ServerLock().try_lock());
  ServerLock().unlock();
  std::string log = data_.Log();
  EXPECT_NE(log.find(" Exception:no such table#MsgInfo :   TipoMessaggio=19  Login=bob  "
                     "Password=*****"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_F(SocketsManagerTest, ConsoleRequestsNeedAConsoleWithAnOperator) {
  int served = 0;
  server_->RegisterHandler(235, [&](TMessageContext& ctx) {
    ++served;
    ctx.SendReply("OK");
  });
  const std::string refused = "ErrorMsg=Error in command executing !";

  FrameClient anonymous = Client();
  EXPECT_EQ(anonymous.Request("TipoMessaggio=235"), refused);

  FrameClient console = AnnouncedConsole(4);
  EXPECT_EQ(console.Request("TipoMessaggio=235"), refused);
  // What the operator check records on the connection lets the console in.
  TConnectionId id = server_->FindManagerSocket(4);
  {
    ServerLockGuard lock(ServerLock());
    server_->Info(id)->IDOperator = 7;
  }
  EXPECT_EQ(console.Request("TipoMessaggio=235"), "OK");
  // Another console without an operator is still refused; the refused stay connected.
  FrameClient other = AnnouncedConsole(5);
  EXPECT_EQ(other.Request("TipoMessaggio=235"), refused);
  EXPECT_EQ(anonymous.Request("TipoMessaggio=47\r\nData=still"), "Echo=still");
  EXPECT_EQ(served, 1);

  std::string log = data_.Log();
  EXPECT_NE(log.find("Request 235 refused from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("(no operator logged in on this connection)"), std::string::npos) << log;
  EXPECT_NE(log.find("(not a console connection)"), std::string::npos) << log;
}

TEST_F(SocketsManagerTest, RefusalsCarryTheRequestLabel) {
  server_->RegisterHandler(203, [](TMessageContext& ctx) { ctx.SendReply("OK"); });
  FrameClient c = Client();
  EXPECT_EQ(c.Request("TipoMessaggio=203"),
            "ErrorMsg=Error in command executing ! Source : LogoutAllFromManager");
}

TEST_F(SocketsManagerTest, SiblingPrintAndCustomerRequestsFollowTheirHooks) {
  for (int n : {37, 17, 12})
    server_->RegisterHandler(n, [](TMessageContext& ctx) { ctx.SendReply("OK"); });
  const std::string refused = "ErrorMsg=Error in command executing !";
  FrameClient c = Client();
  // A workstation (no hello handler here: the announcement is recorded all the same).
  c.Send("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=pc1");
  // No sibling list and no session holder yet: refused.
  EXPECT_EQ(c.Request("TipoMessaggio=37\r\nLogin=x"), refused);
  EXPECT_EQ(c.Request("TipoMessaggio=12\r\nIDUser=3"), refused);
  // The print engine on this very host is let through.
  EXPECT_EQ(c.Request("TipoMessaggio=17\r\nHost=pc1"), "OK");

  {
    ServerLockGuard lock(ServerLock());
    server_->Gate().SetSiblingCheck([](std::string_view a) { return a == "127.0.0.1"; });
    server_->Gate().SetSessionHolderCheck(
        [](const TSocketInfo&, std::string_view, const TEnStringList& v) {
          return v.IntValue("IDUser", true, 0) == 3;
        });
  }
  EXPECT_EQ(c.Request("TipoMessaggio=37\r\nLogin=x"), "OK");
  EXPECT_EQ(c.Request("TipoMessaggio=12\r\nIDUser=3"), "OK");
  EXPECT_EQ(c.Request("TipoMessaggio=12\r\nIDUser=4"), refused);
}

TEST_F(SocketsManagerTest, HelloAndAliveRecordWhatTheConnectionIs) {
  FrameClient ws = Client();
  ws.Send("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=Shop (PC-07)\r\nVersione=403");
  FrameClient pm = Client();
  pm.Send("TipoMessaggio=23\r\nTipoClient=2\r\nHostName=printers");
  FrameClient consoleHello = Client();
  consoleHello.Send("TipoMessaggio=13\r\nTipoClient=8\r\nHostName=desk\r\nIDManager=3");
  ASSERT_TRUE(WaitFor([&] { return server_->CountSockets(kClientPrintMonitor) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return server_->CountSockets(kClientWorkstation) == 1; }));
  // The console's hello records nothing.
  EXPECT_EQ(server_->CountSockets(kClientConsole), 0);
  EXPECT_EQ(server_->CountSockets(kClientUnannounced), 1);

  // A workstation's binding moves to its newer connection.
  TConnectionId first = 0;
  {
    ServerLockGuard lock(ServerLock());
    for (TConnectionId id = 1; id < 10 && !first; ++id)
      if (TSocketInfo* i = server_->Info(id); i && i->Kind == kClientWorkstation) first = id;
    ASSERT_NE(first, 0u);
    EXPECT_EQ(server_->Info(first)->HostName, "PC-07");
    server_->BindID(first, 12, kClientWorkstation);
  }
  EXPECT_EQ(server_->FindWorkstationByHost(" pc-07 "), 12);
  FrameClient ws2 = Client();
  ws2.Send("TipoMessaggio=13\r\nTipoClient=1\r\nHostName=PC-07");
  ASSERT_TRUE(WaitFor([&] { return server_->CountSockets(kClientWorkstation) == 2; }));
  {
    ServerLockGuard lock(ServerLock());
    TConnectionId second = 0;
    for (TConnectionId id = first + 1; id < 20 && !second; ++id)
      if (TSocketInfo* i = server_->Info(id); i && i->Kind == kClientWorkstation) second = id;
    server_->BindID(second, 12, kClientWorkstation);
    EXPECT_EQ(server_->Info(first)->BoundID, 0);
    EXPECT_EQ(server_->FindWorkstationSocket(12), second);
  }
  server_->SendToWorkstation(12, "TipoMessaggio=7");
  EXPECT_EQ(ws2.Receive(), "TipoMessaggio=7");
  EXPECT_EQ(ws.Receive(200ms), std::nullopt);
  // Nobody bound to 99: nothing happens.
  server_->SendToWorkstation(99, "TipoMessaggio=8");
  server_->SendToAllWorkstations("TipoMessaggio=27");
  EXPECT_EQ(ws.Receive(), "TipoMessaggio=27");
  EXPECT_EQ(ws2.Receive(), "TipoMessaggio=27");
}

TEST_F(SocketsManagerTest, ConsoleNoticesReachEveryConsoleButTheExcepted) {
  FrameClient a = Console(1);
  FrameClient b = Console(2);
  {
    ServerLockGuard lock(ServerLock());
    ServerConfig->DB.LastCompleteBakup = 1.0;
    ServerConfig->DB.LastPartialBakup = 2.0;
    ServerConfig->AvailableSMS = 12;
  }
  server_->NotifyManagers(0x10040);  // only the low 16 bits travel
  for (FrameClient* c : {&a, &b}) {
    EXPECT_EQ(c->Receive(),
              "TipoMessaggio=200\r\nSections=64\r\nPMAvviati=0\r\nNumServerMultipli=1\r\n"
              "HotspotLAN2Started=FALSE\r\nUltimoBackupCompleto=4294967295\r\n"
              "UltimoBackupParziale=8589934590\r\nSMSDisponibili=12");
  }
  server_->SendToManager("TipoMessaggio=241\r\nCloseMsg=", -1, 1);
  EXPECT_EQ(b.Receive(), "TipoMessaggio=241\r\nCloseMsg=");
  EXPECT_EQ(a.Receive(200ms), std::nullopt);
  server_->SendForcedLoginResult(6, 1, "IDUser=9");
  EXPECT_EQ(a.Receive(), "TipoMessaggio=221\r\nIDWorkstation=6\r\nIDManager=1\r\nIDUser=9");

  server_->SetStatusSources({[] { return 2; }, [] { return true; }, {}});
  server_->NotifyManagers(1);
  auto notice = a.Receive();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("NumServerMultipli=3\r\nHotspotLAN2Started=TRUE"), std::string::npos);
}

// Within a second the notices become one, with every section asked for, sent when the
// second ends; the first goes at once.
TEST_F(SocketsManagerTest, NoticesOfOneSecondAreMergedIntoOne) {
  FrameClient a = Console(1);
  const auto start = std::chrono::steady_clock::now();
  server_->NotifyManagers(kSectionBalances);
  for (int i = 0; i < 500; ++i)
    server_->NotifyManagers(i % 2 ? kSectionWorkstations : kSectionAccounts);
  server_->NotifyManagers(kSectionOrders | 0x10000);
  auto first = a.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("TipoMessaggio=200\r\nSections=1\r\n", 0), 0u) << *first;
  auto merged = a.Receive(3s);
  ASSERT_TRUE(merged);
  EXPECT_GE(std::chrono::steady_clock::now() - start, TSocketsManager::kNoticeInterval - 50ms);
  EXPECT_EQ(merged->rfind("TipoMessaggio=200\r\nSections=14\r\nPMAvviati=0\r\n", 0), 0u) << *merged;
  EXPECT_EQ(a.Receive(1500ms), std::nullopt);
  // A quiet second later, the next one goes at once again.
  server_->NotifyManagers(kSectionOrders);
  EXPECT_EQ(a.Receive(300ms).value_or("").rfind("TipoMessaggio=200\r\nSections=8\r\n", 0), 0u);
}

TEST_F(SocketsManagerTest, ConsolesWithoutAnOperatorGetNoNoticeTraceOrRelay) {
  FrameClient anonymous = AnnouncedConsole(3);
  FrameClient served = Console(4);
  server_->NotifyManagers(4);
  ASSERT_TRUE(served.Receive());
  server_->SendToManager("TipoMessaggio=62\r\nText=hi", 3, -1);
  SetRemoteLogMask(kTraceProtocol);
  FrameClient ws = Client();
  ws.Send("TipoMessaggio=47\r\nData=x");
  ASSERT_TRUE(served.Receive());  // the trace of the request
  EXPECT_EQ(anonymous.Receive(300ms), std::nullopt);
}

TEST_F(SocketsManagerTest, TraceSelectionStopsAfter501Lines) {
  FrameClient console = Console(1);
  FrameClient ws = Client();
  SetRemoteLogMask(kTraceProtocol);
  ws.Send("TipoMessaggio=47\r\nData=x\r\nPassword=secret");
  auto line = console.Receive();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "TipoMessaggio=245\r\nMsg=***RECEIVED : TipoMessaggio=47\xA7"
            "Data=x\xA7"
            "Password=*****");
  ASSERT_EQ(ws.Receive(), "Echo=x");
  // The reply is traced, but the trace lines themselves are not.
  EXPECT_EQ(console.Receive(), "TipoMessaggio=245\r\nMsg=***TO CLIENT: Echo=x");
  int lines = 2;
  for (int i = 0; i < 300; ++i) ws.Send("TipoMessaggio=47\r\nData=y");
  while (console.Receive(500ms)) ++lines;
  EXPECT_EQ(lines, 501);
  EXPECT_FALSE(RemoteLogWanted(kTraceProtocol));
  EXPECT_EQ(RemoteLogMask.load(), kTraceProtocol);  // the console's selection stays
}

TEST_F(SocketsManagerTest, WaitForManagersToClose) {
  std::optional<bool> result;
  server_->WaitForManagersToClose(8000ms, [&](bool r) { result = r; });
  EXPECT_EQ(result, true);  // no console: at once

  std::atomic<int> calls{0};
  std::atomic<bool> last{false};
  FrameClient console = Console(1);
  server_->WaitForManagersToClose(8000ms, [&](bool r) {
    last = r;
    ++calls;
  });
  EXPECT_EQ(calls.load(), 0);
  console.Close();
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  EXPECT_TRUE(last.load());

  FrameClient stays = Console(2);
  server_->WaitForManagersToClose(300ms, [&](bool r) {
    last = r;
    ++calls;
  });
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 2; }));
  EXPECT_FALSE(last.load());
}

// A slow reader is judged by time without progress, not by the size of one reply.
TEST_F(SocketsManagerTest, ReadersAreJudgedByTimeWithoutProgress) {
  // Long enough that a reader that keeps reading never stalls that long on busy cores;
  // the stuck one is still found well within the wait below.
  TTransportLimits limits;
  limits.StalledTimeout = 10s;
  RestartWith(limits);
  const std::string big = "TipoMessaggio=241\r\nCloseMsg=" + std::string(15u << 20, 'x');

  // Two replies of 15 MiB for a reader that starts late, then keeps reading.
  FrameClient slow = Console(1);
  server_->SendToManager(big, 1, -1);
  server_->SendToManager(big, 1, -1);
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 2; ++i) {
    auto reply = slow.Receive(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), big.size());
  }

  FrameClient stuck = Console(2);
  int small = 4096;
  ::setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  server_->SendToManager(big, 2, -1);
  EXPECT_TRUE(test::WaitUntil([&] { return server_->FindManagerSocket(2) == 0; }, 60s));
  EXPECT_EQ(server_->Transport().UnsentBytes(), 0u);
  FrameClient other = Client();
  EXPECT_EQ(other.Request("TipoMessaggio=47\r\nData=alive"), "Echo=alive");
  EXPECT_NE(data_.Log().find("disconnected: it does not read what is sent to it"),
            std::string::npos);
}

// Unsent replies of all connections together are capped: the largest holders go first.
TEST_F(SocketsManagerTest, UnsentRepliesHaveAnOverallCap) {
  TTransportLimits limits;
  limits.MaxUnsentTotal = 24u << 20;
  RestartWith(limits);
  std::vector<FrameClient> stuck;
  for (int id = 1; id <= 6; ++id) {
    stuck.push_back(Console(id));
    int small = 4096;
    ::setsockopt(stuck.back().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  const std::string reply = "TipoMessaggio=241\r\nCloseMsg=" + std::string(10u << 20, 'x');
  for (int id = 1; id <= 6; ++id) {
    server_->SendToManager(reply, id, -1);
    EXPECT_LE(server_->Transport().UnsentBytes(), limits.MaxUnsentTotal);
  }
  EXPECT_LT(server_->CountSockets(kClientConsole), 6);
  EXPECT_GE(server_->CountSockets(kClientConsole), 3);
}

// A peer pipelining requests is served in turns with everybody else.
TEST_F(SocketsManagerTest, APipeliningPeerDoesNotHoldBackAnother) {
  FrameClient flooder = Client();
  std::string flood;
  for (int i = 0; i < 40000; ++i) flood += FrameMessage("TipoMessaggio=47\r\nData=f");
  std::thread send([&] { flooder.SendRaw(flood); });
  EXPECT_TRUE(WaitFor([&] { return handled_.load() > 0; }));
  FrameClient honest = Client();
  EXPECT_EQ(honest.Request("TipoMessaggio=47\r\nData=honest"), "Echo=honest");
  EXPECT_LT(handled_.load(), 5000) << "the honest request waited for most of the flood";
  // The flooder reads nothing: its connection is closed or its replies wait, but the
  // sending thread must end either way.
  flooder.Close();
  send.join();
}

TEST_F(SocketsManagerTest, BadInputLeavesOtherPeersServed) {
  // Each row: what a peer sends, and the reason the server closes it for, or nothing when
  // the bytes are no frame at all and the peer stays served.
  struct Row {
    std::string junk;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {std::string("\x00\x01\x02garbage\r\n\r\n", 15), nullptr},
      {"MSGLENGTH=abc\r\nxx", kLengthNotANumber},
      {"MSGLENGTH=99999999999999999999\r\n", kLengthTooLarge},
      {"MSGLENGTH=2000000000\r\n" + std::string(100000, 'a'), kLengthTooLarge},
      {"MSGLENGTH=12MSGLENGTH=3\r\nabc", kLengthNotANumber},
      {"MSGLENGTH=5\r\nTipoMMSGLENGTH=3\r\nabc", nullptr},
  };
  FrameClient good = Client();
  std::vector<FrameClient> bad;
  for (const Row& row : rows) {
    bad.push_back(Client());
    bad.back().SendRaw(row.junk);
  }
  EXPECT_EQ(good.Request("TipoMessaggio=47\r\nData=fine"), "Echo=fine");
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    FrameClient& peer = bad[i];
    const std::string closedLine =
        "Client 127.0.0.1:" + std::to_string(peer.LocalPort()) + " disconnected: ";
    if (rows[i].reason) {
      EXPECT_TRUE(peer.ClosedByPeer(5s));
      // Each reason is named once per burst (a repeat from the same address is counted).
      const std::string reasonLine = std::string(" disconnected: ") + rows[i].reason + "\"";
      EXPECT_TRUE(WaitFor([&] { return data_.Log().find(reasonLine) != std::string::npos; }))
          << data_.Log();
    } else {
      EXPECT_EQ(peer.Request("TipoMessaggio=47\r\nData=kept"), "Echo=kept");
      EXPECT_EQ(data_.Log().find(closedLine), std::string::npos) << data_.Log();
    }
  }
}

TEST_F(SocketsManagerTest, ConnectionsAreCappedAndSilentOnesClosed) {
  TTransportLimits limits;
  limits.MaxConnections = 20;
  limits.MaxConnectionsPerAddress = 0;  // every peer here has the same address
  limits.SilentTimeout = 1500ms;
  RestartWith(limits);
  std::vector<FrameClient> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(Client());
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 20; }));
  std::vector<FrameClient> refused;
  for (int i = 0; i < 5; ++i) refused.push_back(Client());
  for (FrameClient& c : refused) EXPECT_TRUE(c.ClosedByPeer(1s));
  EXPECT_EQ(server_->ConnectionCount(), 20u);
  // The silent ones go; one that speaks stays past the limit.
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  FrameClient speaks = Client();
  EXPECT_EQ(speaks.Request("TipoMessaggio=47\r\nData=hi"), "Echo=hi");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(speaks.Request("TipoMessaggio=47\r\nData=still"), "Echo=still");
  for (FrameClient& c : silent) EXPECT_TRUE(c.ClosedByPeer(1s));
  // Each kind of refusal is logged once for the address, the rest counted.
  std::string log = data_.Log();
  auto count = [&](const std::string& what) { return test::Occurrences(log, what); };
  EXPECT_EQ(count("refused: 20 connections open (MaxConnections)"), 1u) << log;
  EXPECT_EQ(count("disconnected: nothing received within 1 s"), 1u) << log;
}

TEST_F(SocketsManagerTest, TheServersOwnMessagesPassTheGateAndTheirRepliesGoNowhere) {
  std::atomic<int> own{0}, operatorOfOwn{0};
  server_->RegisterHandler(206, [&](TMessageContext& ctx) {
    if (ctx.OwnOrigin && !ctx.Info()) {
      ++own;
      operatorOfOwn = ctx.GetIDOperator();
    }
    ctx.SendReply("Shutdown");
  });
  FrameClient console = Console(3);
  FrameClient stranger = Client();
  server_->DispatchOwnMessage("TipoMessaggio=206\r\nIDWorkstation=4");
  EXPECT_EQ(own.load(), 1);
  EXPECT_EQ(operatorOfOwn.load(), 1);
  // No peer hears the reply; a peer that writes the same is refused, whatever it says.
  EXPECT_EQ(console.Receive(300ms), std::nullopt);
  EXPECT_EQ(stranger.Request("TipoMessaggio=206\r\nIDWorkstation=4\r\nOwnOrigin=TRUE"),
            "ErrorMsg=Error in command executing ! Source : RequestShutdownWorkstationFromManager");
  EXPECT_EQ(own.load(), 1);
}

}  // namespace
}  // namespace qw
