// The authentication server decides the Access-Requests waiting at one wake-up in one
// transaction and answers them only once it is stored; a batch whose commit fails answers
// none and leaves no session behind, so the retransmission logs the customer in.
#include <arpa/inet.h>

#include <array>
#include <future>
#include <thread>

#include "aaa/RadiusLoginBed.h"

namespace qw {
namespace {

using namespace radius;
using namespace std::chrono_literals;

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

class RadiusBatchTest : public test::RadiusLoginBed {
 protected:
  void BeforeServer() override {
    auto counting = std::make_unique<CommitCountingConnection>(Db().ReleaseConnection());
    connection_ = counting.get();
    Db().AdoptConnection(std::move(counting));
  }
  void SetUp() override {
    RadiusLoginBed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // However slow a login is here, the waiting requests make one batch.
    OnLoop([this] { server_->Stack().SetBatchTime(std::chrono::minutes(1)); });
  }
  void AfterServer() override {
    if (connection_) Db().AdoptConnection(connection_->Release());
  }

  // Whether the failing commit was tried within wait.
  bool CommitTried(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (connection_->failNext && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return !connection_->failNext;
  }

  CommitCountingConnection* connection_ = nullptr;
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
