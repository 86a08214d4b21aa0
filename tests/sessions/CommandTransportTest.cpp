// The command server's transport alone: turns, ids, sends and their bounds.
#include "sessions/CommandTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/UniqueFd.h"
#include "support/DataFolder.h"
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
    handlers.idleLimit = idleLimit_;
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
  std::function<std::chrono::milliseconds(TConnectionId)> idleLimit_;
};

class TurnsTest : public CommandTransportTest {
 public:
  // Where the one frame of a second peer lands among a first peer's pipelined burst. A
  // prefix goes before the burst; with a count of its frames, the whole burst is awaited,
  // else only the second peer's frame.
  size_t PositionBesideAFlood(size_t readBudget, size_t framesPerTurn,
                              const std::string& prefix = "",
                              std::optional<size_t> prefixFrames = 0) {
    TTransportLimits limits;
    limits.ReadBudget = readBudget;
    limits.FramesPerTurn = framesPerTurn;
    Start(limits);
    FrameClient flooder = Client();
    FrameClient other = Client();
    const TConnectionId flooderId = WaitForAccepted(1);
    const TConnectionId otherId = WaitForAccepted(2);
    std::string flood = prefix;
    for (int i = 0; i < 20000; ++i) flood += FrameMessage("TipoMessaggio=14\r\nData=flood");
    // Both peers' bytes wait in the kernel before the loop looks at either.
    loop_.Pause();
    flooder.SendRaw(flood);
    other.Send("TipoMessaggio=14\r\nData=other");
    std::this_thread::sleep_for(100ms);
    loop_.Resume();
    if (prefixFrames)
      EXPECT_TRUE(test::WaitUntil([&] { return FrameCount() == 20001 + *prefixFrames; }, 20s));
    else
      EXPECT_TRUE(test::WaitUntil(
          [&] {
            std::lock_guard lock(mutex_);
            for (const auto& frame : frames_)
              if (frame.first == otherId) return true;
            return false;
          },
          20s));
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < frames_.size(); ++i)
      if (frames_[i].first == otherId) return i;
    ADD_FAILURE() << "the other peer's frame never came (flooder " << flooderId << ")";
    return frames_.size();
  }
};

TEST_F(TurnsTest, EveryReadyPeerGetsATurnBeforeAnyGetsASecond) {
  // Today's turns: the other peer waits for a few dozen frames at most.
  TTransportLimits today;
  EXPECT_LT(PositionBesideAFlood(today.ReadBudget, today.FramesPerTurn), 100u);
}

// The rest of a pending body goes to the reassembler in one piece, up to the next header
// only: a burst behind a body that never completes is counted frame by frame as any other.
// (Frames of the burst that a turn cuts in two continue that body and are lost.) The body
// fills the first slice exactly, so that the burst comes in the slices that follow.
TEST_F(TurnsTest, ABodyLeftUnfinishedDoesNotLetTheFloodBehindItGoFirst) {
  TTransportLimits today;
  const std::string unfinished = "MSGLENGTH=16000000\r\n" + std::string(492, 'x');
  EXPECT_LT(PositionBesideAFlood(today.ReadBudget, today.FramesPerTurn, unfinished, std::nullopt),
            100u);
}

TEST_F(TurnsTest, ALargeBodyAndTheFramesBehindItArriveWhole) {
  TTransportLimits today;
  const std::string large = "TipoMessaggio=14\r\nData=" + std::string(256u << 10, 'x');
  PositionBesideAFlood(today.ReadBudget, today.FramesPerTurn, FrameMessage(large), 1);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(frames_.size(), 20002u);
  size_t small = 0;
  bool largeFirst = false;
  for (const auto& [id, body] : frames_) {
    if (body == "TipoMessaggio=14\r\nData=flood") ++small;
    if (body == large) largeFirst = small == 0;
  }
  EXPECT_EQ(small, 20000u);
  EXPECT_TRUE(largeFirst);
}

TEST_F(TurnsTest, UnboundedTurnsWouldLetTheFloodGoFirst) {
  // The contrast that shows the turns are what matters.
  EXPECT_GT(PositionBesideAFlood(1u << 20, SIZE_MAX), 5000u);
}

// One address cannot take every slot, and a connection that spoke and then went quiet is
// closed after the idle time its owner gives it (none: never).
TEST_F(CommandTransportTest, EachAddressHasItsCapAndSilenceAfterSpeakingIsBounded) {
  TTransportLimits limits;
  limits.MaxConnectionsPerAddress = 2;
  std::atomic<TConnectionId> quiet{0};
  idleLimit_ = [&](TConnectionId id) {
    return id == quiet.load() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0);
  };
  Start(limits);
  FrameClient a1 = FrameClient::ConnectFrom(transport_->Port(), "127.0.0.1");
  quiet = WaitForAccepted(1);
  FrameClient a2 = FrameClient::ConnectFrom(transport_->Port(), "127.0.0.1");
  WaitForAccepted(2);
  FrameClient a3 = FrameClient::ConnectFrom(transport_->Port(), "127.0.0.1");
  EXPECT_TRUE(a3.ClosedByPeer(2s));
  FrameClient b1 = FrameClient::ConnectFrom(transport_->Port(), "127.0.0.2");
  WaitForAccepted(3);
  EXPECT_EQ(transport_->ConnectionCount("127.0.0.1"), 2u);
  EXPECT_EQ(transport_->ConnectionCount("127.0.0.2"), 1u);
  a1.Send("TipoMessaggio=14");
  b1.Send("TipoMessaggio=14");
  // a1 goes a second after its frame; b1 (no limit) and a2 (not spoken yet) stay.
  EXPECT_TRUE(a1.ClosedByPeer(3s));
  EXPECT_FALSE(b1.ClosedByPeer(500ms));
  EXPECT_FALSE(a2.ClosedByPeer(10ms));
  // Its slot is free again.
  FrameClient a4 = FrameClient::ConnectFrom(transport_->Port(), "127.0.0.1");
  EXPECT_NE(WaitForAccepted(4), 0u);
  EXPECT_FALSE(a4.ClosedByPeer(200ms));
  const std::string log = Log();
  EXPECT_NE(log.find("refused: 2 connections open from 127.0.0.1 (MaxConnectionsPerAddress)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("disconnected: nothing received for 1 s"), std::string::npos) << log;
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

// Out of descriptors, the spare one lets the waiting peer be taken, told by a close and
// logged, instead of hanging in the backlog unseen.
TEST_F(CommandTransportTest, OutOfDescriptorsAPeerIsRefusedAndLogged) {
  Start({});
  FrameClient first = Client();
  WaitForAccepted(1);
  // The sanitizer checks a virtual call the first time it meets it, through a pipe: with
  // no descriptor left that check would fail, so the log's path runs once beforehand.
  LogServerError("before the descriptors run out", kLogNotice);
  // The second peer's socket exists before every other descriptor is taken.
  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) break;
    filler.push_back(std::move(fd));
    ASSERT_LT(filler.size(), 1000000u);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(transport_->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{peer, POLLIN, 0};
  const bool told = ::poll(&p, 1, 5000) == 1;
  char byte;
  const bool closed = told && ::recv(peer, &byte, 1, 0) == 0;
  filler.clear();
  ::close(peer);
  EXPECT_TRUE(closed);
  EXPECT_EQ(transport_->ConnectionCount(), 1u);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return Log().find("refused: out of file descriptors") != std::string::npos; }, 5s))
      << Log();
  // And the server goes on accepting once descriptors are free again.
  FrameClient later = Client();
  WaitForAccepted(2);
}

TEST_F(CommandTransportTest, UnfinishedFramesPastTheBudgetCloseTheNewcomerAndMemoryGoesBack) {
  TTransportLimits limits;
  limits.MaxPendingTotal = 2u << 20;
  Start(limits);
  const std::string start = "MSGLENGTH=" + std::to_string(4u << 20) + "\r\n";
  const std::string part(1536 * 1024, 'x');
  FrameClient first = Client();
  first.SendRaw(start + part);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        ServerLockGuard lock(ServerLock());
        return transport_->PendingBytes() == part.size();
      },
      5s));
  // A second peer that would take the whole past 2 MiB is closed; a small request fits.
  FrameClient second = Client();
  try {
    second.SendRaw(start + part);
  } catch (const std::exception&) {
    // closed by the server while sending
  }
  EXPECT_TRUE(second.ClosedByPeer(5s));
  FrameClient small = Client();
  small.Send("TipoMessaggio=235");
  ASSERT_TRUE(test::WaitUntil([&] { return FrameCount() == 1; }, 5s));
  EXPECT_FALSE(first.ClosedByPeer(200ms));
  {
    ServerLockGuard lock(ServerLock());
    EXPECT_EQ(transport_->PendingBytes(), part.size());
  }
  // Once the first peer leaves, what it held goes back to the system.
  first.Close();
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        ServerLockGuard lock(ServerLock());
        return transport_->PendingBytes() == 0 && transport_->Trims() >= 1;
      },
      5s));
  EXPECT_NE(Log().find("disconnected: unfinished messages of all clients over 2 MiB"),
            std::string::npos)
      << Log();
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
