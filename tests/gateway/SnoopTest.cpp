#include "gateway/Snoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerLock.h"
#include "support/DataFolder.h"
#include "support/Occurrences.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestNetns.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

// An Ethernet frame of a local experimental type carrying a marker text.
std::vector<uint8_t> MarkedFrame(const std::string& marker) {
  std::vector<uint8_t> f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x88, 0xB5};
  f.insert(f.end(), marker.begin(), marker.end());
  f.resize(std::max<size_t>(f.size(), 60), 0);
  return f;
}

// The markers a capture delivered, in order.
class Collector {
 public:
  void Attach(TSnoop& snoop) {
    snoop.OnCapture = [this](TSnoop&, const TCapturedFrame& frame) {
      if (frame.CapturedLength < 15 || frame.Data[12] != 0x88 || frame.Data[13] != 0xB5) return;
      std::string marker(reinterpret_cast<const char*>(frame.Data + 14), frame.CapturedLength - 14);
      marker = marker.substr(0, marker.find('\0'));
      {
        std::lock_guard lock(mutex_);
        markers_.push_back(marker);
      }
      if (onMarker) onMarker(marker);
    };
  }
  bool WaitFor(const std::string& marker, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Has(marker)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool Has(const std::string& marker) {
    std::lock_guard lock(mutex_);
    return std::find(markers_.begin(), markers_.end(), marker) != markers_.end();
  }
  std::function<void(const std::string&)> onMarker;

 private:
  std::mutex mutex_;
  std::vector<std::string> markers_;
};

class SnoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_.Why().empty()) GTEST_SKIP() << netns_.Why();
    ASSERT_TRUE(netns_.Enter());
  }
  void Send(TSnoop& from, const std::string& marker) {
    auto f = MarkedFrame(marker);
    from.SendRawFrame(f.data(), f.size());
  }
  void OpenOn(TSnoop& snoop, const std::string& adapter) {
    snoop.SetAdapterName(adapter);
    ASSERT_EQ(snoop.AdapterName(), adapter);
    snoop.ReadTimeOut = 1;
    snoop.BusyPoll = busyPoll_;
    snoop.Open();
    ASSERT_TRUE(snoop.Active()) << snoop.LastError();
  }

  test::ScopedDataFolder data_;
  test::TestNetns netns_;
  int busyPoll_ = 0;
};

// The same with captures that sleep in poll between frames and with captures that spin a
// while for the next ones (as the gateway's do) before they sleep.
class SnoopWaitTest : public SnoopTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    busyPoll_ = GetParam();
    SnoopTest::SetUp();
  }
};

TEST_P(SnoopWaitTest, FramesSentOnOneEndArriveAtTheOtherAndOwnSendsAreNotCapturedBack) {
  TSnoop a, b;
  Collector atA, atB;
  atA.Attach(a);
  atB.Attach(b);
  OpenOn(a, "qwa");
  OpenOn(b, "qwb");
  Send(a, "from-a");
  Send(b, "from-b");
  EXPECT_TRUE(atB.WaitFor("from-a"));
  EXPECT_TRUE(atA.WaitFor("from-b"));
  std::this_thread::sleep_for(100ms);  // time for a wrongly looped-back frame to show up
  EXPECT_FALSE(atA.Has("from-a"));
  EXPECT_FALSE(atB.Has("from-b"));
  a.Close();
  EXPECT_FALSE(a.Active());
  Send(a, "after-close");  // nothing is sent by a closed capture
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(atB.Has("after-close"));
}

TEST_F(SnoopTest, AFailingHandlerLosesItsFrameOnlyAndIsLogged) {
  TSnoop a, b;
  Collector atB;
  atB.Attach(b);
  atB.onMarker = [](const std::string& marker) {
    if (marker == "bad") throw std::runtime_error("handler refused the frame");
  };
  OpenOn(a, "qwa");
  OpenOn(b, "qwb");
  Send(a, "bad");
  ASSERT_TRUE(atB.WaitFor("bad"));
  Send(a, "good");
  EXPECT_TRUE(atB.WaitFor("good"));
  EXPECT_TRUE(b.Active());
  const std::string log = test::ReadFile(data_.File(kErrorLogName));
  EXPECT_NE(log.find("Frame handler on qwb : handler refused the frame\",\"0\""), std::string::npos)
      << log;
}

TEST_F(SnoopTest, CloseWhileHoldingServerLockDoesNotWaitForAFrameHandler) {
  TSnoop a, b;
  Collector atB;
  atB.Attach(b);
  OpenOn(a, "qwa");
  OpenOn(b, "qwb");
  ServerLockGuard hold(ServerLock());  // b's thread cannot handle frames now
  Send(a, "waiting");
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  b.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(b.Active());
  EXPECT_FALSE(atB.Has("waiting"));
}

TEST_P(SnoopWaitTest, DestroyingACaptureWaitsForTheHandlerItIsRunning) {
  TSnoop a;
  auto b = std::make_unique<TSnoop>();
  std::atomic<bool> entered{false}, left{false};
  b->ThreadSafe = false;
  auto alive = std::make_shared<int>(1);  // what the handler uses, owned by the handler
  b->OnCapture = [&, alive](TSnoop&, const TCapturedFrame&) {
    entered = true;
    std::this_thread::sleep_for(100ms);
    left = *alive == 1;
  };
  OpenOn(a, "qwa");
  OpenOn(*b, "qwb");
  Send(a, "slow");
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  b.reset();
  EXPECT_TRUE(left);
}

TEST_F(SnoopTest, AHandlerMayCloseItsOwnCapture) {
  TSnoop a, b;
  b.OnCapture = [](TSnoop& self, const TCapturedFrame&) { self.Close(); };
  OpenOn(a, "qwa");
  OpenOn(b, "qwb");
  Send(a, "close");
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (b.Active() && std::chrono::steady_clock::now() < deadline) {
    Send(a, "close");
    std::this_thread::sleep_for(5ms);
  }
  // The thread stopped by itself; Close from here finishes the job.
  b.Close();
  EXPECT_FALSE(b.Active());
}

// Frames waiting while ServerLock is held elsewhere are then handled in runs of at most
// kFramesPerLockHold under one hold; what the handler sends meanwhile leaves after the hold.
// Neither the handling nor the sends may lose or reorder a frame at a hold's boundary, and
// a frame the adapter refuses (longer than its MTU) is logged and skipped alone.
TEST_P(SnoopWaitTest, FramesHandledAndSentInBatchesKeepTheirOrder) {
  TSnoop a, b;
  std::mutex mutex;
  std::vector<std::string> handled, echoed;
  auto markerOf = [](const TCapturedFrame& frame) -> std::optional<std::string> {
    if (frame.CapturedLength < 15 || frame.Data[12] != 0x88 || frame.Data[13] != 0xB5)
      return std::nullopt;
    std::string marker(reinterpret_cast<const char*>(frame.Data + 14), frame.CapturedLength - 14);
    return marker.substr(0, marker.find('\0'));
  };
  b.OnCapture = [&](TSnoop& self, const TCapturedFrame& frame) {
    const auto marker = markerOf(frame);
    if (!marker) return;
    {
      std::lock_guard lock(mutex);
      handled.push_back(*marker);
    }
    auto echo = MarkedFrame("echo-" + *marker);
    if (*marker == "n40") echo.resize(4000, 0);   // too long for the adapter
    self.SendRawFrame(echo.data(), echo.size());  // back out of b, to a
  };
  a.OnCapture = [&](TSnoop&, const TCapturedFrame& frame) {
    if (const auto marker = markerOf(frame)) {
      std::lock_guard lock(mutex);
      echoed.push_back(*marker);
    }
  };
  OpenOn(a, "qwa");
  OpenOn(b, "qwb");
  const int count = 3 * TCustomSnoop::kFramesPerLockHold + 5;
  std::vector<std::string> sent, expectedEchoes;
  {
    ServerLockGuard hold(ServerLock());  // the frames pile up in b's capture meanwhile
    for (int i = 0; i < count; ++i) {
      sent.push_back("n" + std::to_string(i));
      if (i != 40) expectedEchoes.push_back("echo-" + sent.back());
      Send(a, sent.back());
    }
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(handled.empty());
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (echoed.size() >= expectedEchoes.size() || std::chrono::steady_clock::now() > deadline)
        break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);  // time for a frame that should not come
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, sent);
  EXPECT_EQ(echoed, expectedEchoes);
  const std::string log = test::ReadFile(data_.File(kErrorLogName));
  EXPECT_NE(log.find("Error sending packets ! send: Message too long"), std::string::npos) << log;
}

// A capture thread whose send fails after its hold of ServerLock must not wait for the
// lock to log it while it still sends: another thread holding the lock and sending on the
// same adapter would wait for it in turn.
TEST_F(SnoopTest, AFailedSendAfterTheHoldDoesNotBlockASenderHoldingServerLock) {
  TSnoop a, b;
  std::atomic<int> handled{0};
  b.OnCapture = [&](TSnoop& self, const TCapturedFrame& frame) {
    if (frame.CapturedLength < 14 || frame.Data[12] != 0x88 || frame.Data[13] != 0xB5) return;
    auto echo = MarkedFrame("too-long");
    echo.resize(4000, 0);
    self.SendRawFrame(echo.data(), echo.size());  // fails once the hold ends
    ++handled;
  };
  OpenOn(a, "qwa");
  OpenOn(b, "qwb");
  auto sender = std::async(std::launch::async, [&] {
    for (int round = 0; round < 20; ++round) {
      const int before = handled.load();
      Send(a, "n" + std::to_string(round));
      while (handled.load() == before) std::this_thread::yield();
      // The capture thread is now past its hold: take the lock and send on its adapter.
      ServerLockGuard hold(ServerLock());
      auto f = MarkedFrame("from-the-lock");
      b.SendRawFrame(f.data(), f.size());
    }
  });
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << "deadlocked";
  Send(a, "last");  // the next hold logs what failed
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return test::ReadFile(data_.File(kErrorLogName))
                   .find("Error sending packets ! send: Message too long") != std::string::npos;
      },
      5s));
}

// A handler that waits on a peer lets go of ServerLock (ServerLockRelease) for the wait, the
// capture thread's own hold of it included: meanwhile another thread takes the lock. Inside
// the handler the lock counts as held, as in any other holder.
TEST_F(SnoopTest, AHandlerCanLetGoOfTheCaptureThreadsHoldOfServerLock) {
  TSnoop a, b;
  std::atomic<int> handled{0}, depthInHandler{-1};
  std::atomic<bool> takenMeanwhile{false};
  b.OnCapture = [&](TSnoop&, const TCapturedFrame& frame) {
    if (frame.CapturedLength < 14 || frame.Data[12] != 0x88 || frame.Data[13] != 0xB5) return;
    depthInHandler = ServerLockDepth();
    {
      ServerLockRelease release;
      std::thread other([&] {
        if (ServerLock().try_lock()) {
          takenMeanwhile = true;
          ServerLock().unlock();
        }
      });
      other.join();
    }
    ++handled;
  };
  OpenOn(a, "qwa");
  OpenOn(b, "qwb");
  Send(a, "wait-on-a-peer");
  ASSERT_TRUE(test::WaitUntil([&] { return handled.load() > 0; }, 5s));
  EXPECT_EQ(depthInHandler, 1);
  EXPECT_TRUE(takenMeanwhile);
}

// A flood of alike send failures is one line at once; the rest are counted, and the count
// is told when the burst ends (here: the capture goes).
TEST_F(SnoopTest, RepeatedSendFailuresAreLoggedOncePerBurst) {
  auto a = std::make_unique<TSnoop>();
  OpenOn(*a, "qwa");
  auto tooLong = MarkedFrame("too-long");
  tooLong.resize(4000, 0);
  for (int i = 0; i < 20; ++i) a->SendRawFrame(tooLong.data(), tooLong.size());
  const std::string line = "Error sending packets ! send: Message too long";
  std::string log = test::ReadFile(data_.File(kErrorLogName));
  EXPECT_EQ(test::Occurrences(log, line), 1u) << log;
  a.reset();
  log = test::ReadFile(data_.File(kErrorLogName));
  EXPECT_EQ(test::Occurrences(log, line + ": 19 more in "), 1u) << log;
}

TEST_F(SnoopTest, OpenRefusals) {
  TSnoop snoop;
  snoop.SetAdapterName("no-such-adapter");
  EXPECT_EQ(snoop.AdapterIndex(), -1);
  snoop.Open();
  EXPECT_FALSE(snoop.Active());
  EXPECT_EQ(snoop.LastError(), "Snoop Error: Invalid AdapterName");

  snoop.SetAdapterIndex(static_cast<int32_t>(snoop.AdapterNames().size()));
  EXPECT_EQ(snoop.AdapterIndex(), -1);
  EXPECT_EQ(snoop.AdapterName(), "");

  snoop.SetAdapterName("qwa");
  snoop.Filter = "this is not a filter";
  snoop.Open();
  EXPECT_FALSE(snoop.Active());
  EXPECT_NE(snoop.LastError().find("pcap_compile(qwa)"), std::string::npos) << snoop.LastError();

  snoop.Filter = "ether proto 0x88b5";
  snoop.Open();
  ASSERT_TRUE(snoop.Active()) << snoop.LastError();
  snoop.Open();
  EXPECT_TRUE(snoop.Active());
  EXPECT_EQ(snoop.LastError(), "Snoop Error: Already open");
}

TEST_F(SnoopTest, AFilterLetsOnlyItsFramesThrough) {
  TSnoop a, b;
  Collector atB;
  atB.Attach(b);
  OpenOn(a, "qwa");
  b.Filter = "ether[14] = 0x6b";  // marker starting with "k"
  OpenOn(b, "qwb");
  Send(a, "skip");
  Send(a, "keep");
  EXPECT_TRUE(atB.WaitFor("keep"));
  EXPECT_FALSE(atB.Has("skip"));
}

TEST_F(SnoopTest, TheSnapLengthCutsFramesAndTheWireLengthStaysWhole) {
  TSnoop a, b;
  std::atomic<uint32_t> captured{0}, wire{0};
  b.OnCapture = [&](TSnoop&, const TCapturedFrame& frame) {
    if (frame.CapturedLength >= 14 && frame.Data[12] == 0x88 && frame.Data[13] == 0xB5) {
      captured = frame.CapturedLength;
      wire = frame.WireLength;
    }
  };
  b.SnapLen = 100;
  OpenOn(a, "qwa");
  OpenOn(b, "qwb");
  auto frame = MarkedFrame("long");
  frame.resize(300, 0x11);
  a.SendRawFrame(frame.data(), frame.size());
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (wire == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(captured, 100u);
  EXPECT_EQ(wire, 300u);
}

TEST_P(SnoopWaitTest, ACaptureWhoseAdapterGoesAwayEndsWithItsError) {
  TSnoop b;
  OpenOn(b, "qwb");
  ASSERT_TRUE(netns_.Exec({"ip", "link", "del", "qwa"}));  // removes both ends
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (b.Active() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(b.Active());
  EXPECT_EQ(b.LastError(), "Snoop Error: pcap_next_ex return -1");
}

INSTANTIATE_TEST_SUITE_P(Waits, SnoopWaitTest, ::testing::Values(0, 2000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? "Spinning" : "Sleeping";
                         });

}  // namespace
}  // namespace qw
