// The command server's transport alone: turns, ids, sends and their bounds.
#include "sessions/CommandTransport.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/ServerLock.h"
#include "support/FrameClient.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using test::FrameClient;

class CommandTransportTest : public ::testing::Test {
 protected:
  void Start(TTransportLimits limits) {
    TCommandTransport::THandlers handlers;
    handlers.accepted = [this](TConnectionId id) {
      std::lock_guard lock(mutex_);
      accepted_.push_back(id);
    };
    handlers.frame = [this](std::string body, TConnectionId id) {
      std::lock_guard lock(mutex_);
      frames_.emplace_back(id, std::move(body));
    };
    handlers.closed = [this](TConnectionId id) {
      std::lock_guard lock(mutex_);
      closed_.push_back(id);
    };
    transport_ = std::make_unique<TCommandTransport>(loop_, "127.0.0.1", 0, limits, handlers);
    transport_->Open();
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    loop_.Stop();
    if (thread_.joinable()) thread_.join();
    transport_.reset();
  }
  FrameClient Client() { return FrameClient::Connect(transport_->Port()); }
  TConnectionId WaitForAccepted(size_t n) {
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return accepted_.size() >= n;
        },
        5s));
    std::lock_guard lock(mutex_);
    return accepted_.size() >= n ? accepted_[n - 1] : 0;
  }
  size_t FrameCount() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::string Log() const { return test::ReadFile(data_.File(kErrorLogName)); }

  test::ScopedDataFolder data_;
  EventLoop loop_;
  std::unique_ptr<TCommandTransport> transport_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<TConnectionId> accepted_, closed_;
  std::vector<std::pair<TConnectionId, std::string>> frames_;
};

class TurnsTest : public CommandTransportTest {
 public:
  // Where the one frame of a second peer lands among a first peer's pipelined burst.
  size_t PositionBesideAFlood(size_t readBudget) {
    TTransportLimits limits;
    limits.ReadBudget = readBudget;
    Start(limits);
    FrameClient flooder = Client();
    FrameClient other = Client();
    const TConnectionId flooderId = WaitForAccepted(1);
    const TConnectionId otherId = WaitForAccepted(2);
    std::string flood;
    for (int i = 0; i < 20000; ++i) flood += FrameMessage("TipoMessaggio=14\r\nData=flood");
    // Both peers' bytes wait in the kernel before the loop looks at either.
    loop_.Pause();
    flooder.SendRaw(flood);
    other.Send("TipoMessaggio=14\r\nData=other");
    std::this_thread::sleep_for(100ms);
    loop_.Resume();
    EXPECT_TRUE(test::WaitUntil([&] { return FrameCount() == 20001; }, 20s));
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < frames_.size(); ++i)
      if (frames_[i].first == otherId) return i;
    ADD_FAILURE() << "the other peer's frame never came (flooder " << flooderId << ")";
    return frames_.size();
  }
};

TEST_F(TurnsTest, EveryReadyPeerGetsATurnBeforeAnyGetsASecond) {
  // Today's budget: the other peer waits for a few hundred frames at most.
  EXPECT_LT(PositionBesideAFlood(4096), 1000u);
}

TEST_F(TurnsTest, ALargeBudgetWouldLetTheFloodGoFirst) {
  // The contrast that shows the budget is what matters.
  EXPECT_GT(PositionBesideAFlood(1u << 20), 5000u);
}

TEST_F(CommandTransportTest, IdsAreNeverReusedAndClosedOnesTakeNoSends) {
  Start({});
  TConnectionId first;
  {
    FrameClient a = Client();
    first = WaitForAccepted(1);
    EXPECT_TRUE(transport_->Send(first, FrameMessage("hello")));
    EXPECT_EQ(a.Receive(), "hello");
  }
  EXPECT_TRUE(test::WaitUntil([&] { return !transport_->Exists(first); }, 5s));
  EXPECT_FALSE(transport_->Send(first, FrameMessage("late")));
  FrameClient b = Client();
  const TConnectionId second = WaitForAccepted(2);
  EXPECT_GT(second, first);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(closed_, std::vector<TConnectionId>{first});
}

TEST_F(CommandTransportTest, OneReplyAlwaysFitsButAPeerThatDoesNotReadIsBounded) {
  TTransportLimits limits;
  limits.MaxUnsentPerConnection = 2u << 20;
  Start(limits);
  FrameClient c = Client();
  int small = 4096;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const TConnectionId id = WaitForAccepted(1);
  // Larger than the bound, but nothing else waits: taken whole.
  EXPECT_TRUE(transport_->Send(id, FrameMessage(std::string(8u << 20, 'a'))));
  EXPECT_GT(transport_->UnsentBytes(id), 2u << 20);
  // More while that still waits: the peer is not reading.
  EXPECT_FALSE(transport_->Send(id, FrameMessage(std::string(1u << 20, 'b'))));
  EXPECT_FALSE(transport_->Exists(id));
  EXPECT_EQ(transport_->UnsentBytes(), 0u);
  EXPECT_NE(Log().find("disconnected: it does not read what is sent to it"), std::string::npos);
}

TEST_F(CommandTransportTest, ABadHeaderClosesOnlyThatPeer) {
  Start({});
  FrameClient bad = Client();
  FrameClient good = Client();
  WaitForAccepted(2);
  bad.SendRaw("MSGLENGTH=99999999\r\n");
  EXPECT_TRUE(bad.ClosedByPeer(5s));
  good.Send("A=1");
  EXPECT_TRUE(test::WaitUntil([&] { return FrameCount() == 1; }, 5s));
  EXPECT_NE(Log().find("disconnected: announced length exceeds 16 MiB"), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace qw
