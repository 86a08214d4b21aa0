// The authentication server decides the Access-Requests waiting at one wake-up in one
// transaction and answers them only once it is stored; a batch whose commit fails answers
// none and leaves no session behind, so the retransmission logs the customer in.
#include <arpa/inet.h>

#include <array>
#include <future>
#include <thread>

#include "aaa/RadiusDecisionServer.h"
#include "sessions/LocationsManager.h"
#include "sessions/LoginSupport.h"

namespace qw {
namespace {

using namespace radius;
using namespace std::chrono_literals;

constexpr const char* kBatchSecret = "batch-secret";
constexpr const char* kNas = "Beach-NAS";

// Counts the commits that reach the backend; the next one fails while failNext is set,
// the backend having rolled back.
class CommitCountingConnection : public test::ForwardingConnection {
 public:
  using ForwardingConnection::ForwardingConnection;
  std::atomic<int> commits{0};
  std::atomic<bool> failNext{false};

  void CommitWork() override {
    if (failNext.exchange(false)) {
      Inner().RollbackWork();
      throw EDatabaseError("injected commit failure");
    }
    Inner().CommitWork();
    ++commits;
  }
};

class RadiusBatchTest : public test::LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const TSqlDialect& sql = Db().Dialect();
    Db().ExecSQL(
        "INSERT INTO Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
        "Hostname, DeviceType, Enabled, IP3) VALUES (1, 'Beach', ?, " +
            sql.BoolToSQL(false) + ", " + sql.BoolToSQL(false) + ", '', 0, " + sql.BoolToSQL(true) +
            ", 60)",
        {kNas});
    LocationsManager.Set(std::make_unique<TLocationsManager>(
        &Db(), "192.168.5.1", [] { return std::string("203.0.113.7"); },
        [](const std::string&) { return std::string(); }));
    auto counting = std::make_unique<CommitCountingConnection>(Db().ReleaseConnection());
    connection_ = counting.get();
    Db().AdoptConnection(std::move(counting));
    thread_ = std::thread([this] {
      loop_.AttachToThisThread();
      loop_.Run();
    });
    OnLoop([this] {
      server_ = std::make_unique<TRadiusDecisionServer>(
          loop_, *ConnectionManager, TRadiusDecisionServer::TRole::kAuthentication, kBatchSecret, 0,
          "127.0.0.1");
      server_->SetActive(true);
      // However slow a login is here, the waiting requests make one batch.
      server_->Stack().SetBatchTime(std::chrono::minutes(1));
    });
    port_ = server_->Stack().LocalPort();
  }
  void TearDown() override {
    if (thread_.joinable()) {
      OnLoop([this] { server_.reset(); });
      loop_.Stop();
      thread_.join();
    }
    if (connection_) Db().AdoptConnection(connection_->Release());
    LocationsManager.Reset();
    LoginTest::TearDown();
  }
  void OnLoop(std::function<void()> fn) {
    std::promise<void> done;
    loop_.Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // A PAP Access-Request of login from a device of its own.
  TRadiusPacket Request(const std::string& login, int device) {
    TRadiusPacket p(kAccessRequest, &secret_);
    TRadiusAttribute a;
    auto text = [&](uint8_t type, const std::string& value) {
      p.AddAttribute(type, a);
      a.SetString(value);
    };
    text(kUserName, login);
    p.AddAttribute(kUserPassword, a);
    a.SetPassword("secret");
    text(kNasIdentifier, kNas);
    text(kAcctSessionId, "S" + std::to_string(device));
    text(kCallingStationId, "02-00-00-00-00-" + std::to_string(10 + device));
    p.AddAttribute(kFramedIpAddress, a);
    a.SetAddress(htonl(0x0a050000 + device));
    return p;
  }
  void Send(const TRadiusPacket& p) { client_.SendTo({htonl(INADDR_LOOPBACK), port_}, p.Bytes()); }
  // The code of the next answer within wait, 0 for none.
  uint8_t Answer(std::chrono::milliseconds wait) {
    std::array<uint8_t, 4096> in;
    auto d = client_.ReceiveWithin(in.data(), in.size(), wait);
    return d && d->Size >= 20 ? in[0] : 0;
  }
  // Whether the failing commit was tried within wait.
  bool CommitTried(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (connection_->failNext && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return !connection_->failNext;
  }
  int Sessions() {
    ServerLockGuard lock(ServerLock());
    return ConnectionManager->Count();
  }

  EventLoop loop_;
  std::thread thread_;
  std::unique_ptr<TRadiusDecisionServer> server_;
  CommitCountingConnection* connection_ = nullptr;
  uint16_t port_ = 0;
  TUdpSocket client_ = TUdpSocket::Open();
  TRadiusSecret secret_{kBatchSecret};
};

// Three requests waiting together are stored by one commit and then all answered.
TEST_P(RadiusBatchTest, RequestsWaitingTogetherAreStoredByOneCommit) {
  const std::vector<int32_t> ids = {AddUser("ada"), AddUser("bob"), AddUser("cyd")};
  const int before = connection_->commits;
  // The loop is held inside a task until the three datagrams wait at its socket. The
  // datagrams are sent only once the task runs: the loop may serve its socket before its
  // posted tasks, and the task must not outlive this test's promises.
  std::promise<void> entered, sent;
  std::future<void> released = sent.get_future();
  loop_.Post([&] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  int device = 1;
  for (const char* login : {"ada", "bob", "cyd"}) Send(Request(login, device++));
  sent.set_value();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Answer(10s), kAccessAccept) << i;
  EXPECT_EQ(connection_->commits - before, 1);
  EXPECT_EQ(Sessions(), 3);
  for (int32_t id : ids) EXPECT_TRUE(Logged(id)) << id;
  EXPECT_EQ(OpenSessions(), 3);
}

// A commit that fails answers nothing and takes the batch's session out again; the access
// server's retransmission is decided afresh and logs the customer in.
TEST_P(RadiusBatchTest, AFailedCommitAnswersNothingAndLeavesNoSession) {
  const int32_t ada = AddUser("ada");
  const TRadiusPacket request = Request("ada", 1);
  connection_->failNext = true;
  Send(request);
  ASSERT_TRUE(CommitTried(10s));
  EXPECT_EQ(Answer(300ms), 0);  // an answer would leave at once after the commit
  EXPECT_EQ(Sessions(), 0);
  EXPECT_FALSE(Logged(ada));
  EXPECT_EQ(OpenSessions(), 0);
  Send(request);
  EXPECT_EQ(Answer(10s), kAccessAccept);
  EXPECT_EQ(Sessions(), 1);
  EXPECT_TRUE(Logged(ada));
  EXPECT_EQ(OpenSessions(), 1);
}

QW_DATABASE_TEST_P(RadiusBatchTest);

}  // namespace
}  // namespace qw
