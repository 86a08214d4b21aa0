#include "gateway/BandController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "gateway/GatewayFrames.h"

namespace qw {
namespace {

using test::RecordingSender;

class BandControllerTest : public ::testing::Test {
 protected:
  void Load(TBandSettings settings) { band_.LoadSettings(settings, &up_, &down_); }
  void Send(size_t size, TBandController::TDirection d, uint8_t mark = 0) {
    std::vector<uint8_t> frame(size, mark);
    band_.Send(frame.data(), frame.size(), d, static_cast<uint32_t>(size));
  }

  test::ManualClock clock_;
  TBandController band_{clock_, 64 * 1024};
  RecordingSender up_, down_;
};

TEST_F(BandControllerTest, AnUnlimitedDirectionIsNeverQueued) {
  for (TBandSettings s : {TBandSettings{0, 10, false, false}, TBandSettings{0, 0, false, true}}) {
    Load(s);  // no limit; then a limit with band 0, which means unlimited
    for (int i = 0; i < 200; ++i) Send(1500, TBandController::kDownload);
    EXPECT_EQ(band_.QueuedFrames(TBandController::kDownload), 0u);
  }
  EXPECT_EQ(down_.sent.size(), 400u);
}

TEST_F(BandControllerTest, TheFrameAfterFiftyFastOnesWaitsUntilTheRateAllowsIt) {
  Load({10, 0, true, false});  // 10 KB/s upload
  for (int i = 0; i < 50; ++i) {
    Send(1500, TBandController::kUpload);
    if (i % 10 == 9) clock_.Advance(1);  // 50 frames within 5 ms
  }
  const uint32_t oldest = 1000;
  Send(1500, TBandController::kUpload, 0xAB);
  EXPECT_EQ(up_.sent.size(), 50u);
  EXPECT_EQ(band_.QueuedFrames(TBandController::kUpload), 1u);
  // 76,500 bytes over 6,954 ms is just above 11 bytes/ms; over 6,955 ms just below.
  clock_.tick = oldest + 6954;
  band_.Flush();
  EXPECT_EQ(up_.sent.size(), 50u);
  clock_.tick = oldest + 6955;
  band_.Flush();
  ASSERT_EQ(up_.sent.size(), 51u);
  EXPECT_EQ(up_.sent.back()[0], 0xAB);
}

TEST_F(BandControllerTest, FiftyFramesInOneTickMakeTheNextWait) {
  Load({1000000, 0, true, false});
  for (int i = 0; i < 50; ++i) Send(60, TBandController::kUpload);
  Send(60, TBandController::kUpload);
  EXPECT_EQ(band_.QueuedFrames(TBandController::kUpload), 1u);
  clock_.Advance(1);
  band_.Flush();
  EXPECT_EQ(band_.QueuedFrames(TBandController::kUpload), 0u);
}

TEST_F(BandControllerTest, DirectionsAreIndependentAndOrderIsKept) {
  Load({1, 1000, true, true});
  for (int i = 0; i < 50; ++i) Send(1000, TBandController::kUpload);
  Send(1000, TBandController::kUpload, 1);
  Send(40, TBandController::kUpload, 2);  // small, but behind a waiting frame
  for (int i = 0; i < 10; ++i) Send(100, TBandController::kDownload);
  EXPECT_EQ(down_.sent.size(), 10u);
  EXPECT_EQ(band_.QueuedFrames(TBandController::kUpload), 2u);
  clock_.Advance(60000);
  band_.Flush();
  ASSERT_EQ(up_.sent.size(), 52u);
  EXPECT_EQ(up_.sent[50][0], 1);
  EXPECT_EQ(up_.sent[51][0], 2);
}

TEST_F(BandControllerTest, AFullQueueDropsItsOldestFrames) {
  Load({1000, 0, true, false});  // 200 ms at this band is more than the 64 KiB cap
  for (int i = 0; i < 50; ++i) Send(1000, TBandController::kUpload);
  for (int i = 0; i < 100; ++i) Send(1000, TBandController::kUpload, static_cast<uint8_t>(i));
  EXPECT_LE(band_.QueuedBytes(TBandController::kUpload), 64u * 1024);
  EXPECT_EQ(band_.QueuedFrames(TBandController::kUpload), 65u);
  EXPECT_EQ(band_.DroppedFrames(TBandController::kUpload), 35u);
  for (int pass = 0; pass < 3; ++pass) {  // at most 50 frames leave within one tick
    clock_.Advance(1000000);
    band_.Flush();
  }
  ASSERT_EQ(up_.sent.size(), 115u);
  EXPECT_EQ(up_.sent[50][0], 35);  // the newest 65 remain, in order
  EXPECT_EQ(up_.sent.back()[0], 99);
}

// A download's TCP frame of `size` bytes towards the device, and an echo reply to it.
std::vector<uint8_t> DownloadFrame(size_t size, uint16_t port = 5201) {
  test::FrameSpec spec;
  spec.source = test::Ip(93, 184, 216, 34);
  spec.destination = test::Ip(192, 168, 1, 10);
  spec.sourcePort = port;
  spec.destinationPort = 40000;
  spec.payload.assign(size - 54, 'd');
  return test::BuildFrame(spec);
}
std::vector<uint8_t> PingReply(uint16_t sequence) {
  test::FrameSpec spec;
  spec.protocol = test::kIcmp;
  spec.source = test::Ip(93, 184, 216, 34);
  spec.destination = test::Ip(192, 168, 1, 10);
  spec.payload.assign(56, 'p');
  spec.icmpSequence = sequence;
  std::vector<uint8_t> frame = test::BuildFrame(spec);
  frame[34] = 0;  // an echo reply
  return frame;
}
bool IsPing(const std::vector<uint8_t>& frame) {
  return frame.size() > 23 && frame[23] == test::kIcmp;
}

// At 20 KB/s a download's frames may wait about 200 ms: during a download faster than the
// band, what the band cannot carry is dropped rather than queued. The pings have a flow of
// their own: each gets a place, and leaves after at most a frame or so of the download,
// not behind its backlog, nor behind seconds of a hold of the window: the sends are paced
// (a few frames may go together after a pause, which the window then makes up for).
TEST_F(BandControllerTest, APingDuringADownloadGetsAPlaceAndWaitsLittle) {
  Load({0, 20, false, true});
  std::map<uint16_t, uint32_t> pings;  // sequence -> when it was sent
  std::vector<uint32_t> waits;
  size_t seen = 0;
  for (int pass = 0; pass < 2000; ++pass) {  // 20 s
    if (pass >= 400 && pass % 47 == 0) {     // pings at every phase of the download's frames
      const uint16_t sequence = static_cast<uint16_t>(pass);
      pings[sequence] = clock_.tick;
      std::vector<uint8_t> ping = PingReply(sequence);
      band_.Send(ping.data(), ping.size(), TBandController::kDownload,
                 static_cast<uint32_t>(ping.size()));
    }
    if (pass % 6 == 0) {  // 25 KB/s
      std::vector<uint8_t> frame = DownloadFrame(1500);
      band_.Send(frame.data(), frame.size(), TBandController::kDownload,
                 static_cast<uint32_t>(frame.size()));
    }
    clock_.Advance(10);
    band_.Flush();
    // 200 ms at 22 bytes/ms, or the few frames always kept.
    EXPECT_LE(band_.QueuedBytes(TBandController::kDownload), 4500u + 98u);
    for (; seen < down_.sent.size(); ++seen) {
      const auto& frame = down_.sent[seen];
      if (IsPing(frame)) waits.push_back(clock_.tick - pings[test::Get16(frame, 40)]);
    }
  }
  ASSERT_GE(waits.size(), pings.size() - 1) << "pings were dropped with the download's frames";
  std::sort(waits.begin(), waits.end());
  EXPECT_LE(waits[waits.size() / 2], 100u);
  EXPECT_LE(waits.back(), 400u);
  EXPECT_GT(band_.DroppedFrames(TBandController::kDownload), 5u);
}

// Past its unthrottled start a direction sends evenly at its band: never the 50 frames at
// once and then nothing for seconds that the window of sends alone would allow, again and
// again, once the sends of a pause have left it.
TEST_F(BandControllerTest, SendsArePacedNotBursts) {
  Load({0, 20, false, true});
  std::vector<uint32_t> sentAt;
  size_t seen = 0;
  for (int pass = 0; pass < 2000; ++pass) {  // 20 s of a download at 25 KB/s
    if (pass % 6 == 0) {
      std::vector<uint8_t> frame = DownloadFrame(1500);
      band_.Send(frame.data(), frame.size(), TBandController::kDownload,
                 static_cast<uint32_t>(frame.size()));
    }
    clock_.Advance(10);
    band_.Flush();
    for (; seen < down_.sent.size(); ++seen) sentAt.push_back(clock_.tick);
  }
  size_t late = 0;
  while (late < sentAt.size() && sentAt[late] < 1000 + 5000) ++late;  // past the start's hold
  ASSERT_GT(sentAt.size() - late, 150u);
  uint32_t longestGap = 0;
  size_t mostInASecond = 0;
  for (size_t i = late + 1; i < sentAt.size(); ++i) {
    longestGap = std::max(longestGap, sentAt[i] - sentAt[i - 1]);
    size_t j = i;
    while (j < sentAt.size() && sentAt[j] < sentAt[i] + 1000) ++j;
    mostInASecond = std::max(mostInASecond, j - i);
  }
  EXPECT_LE(longestGap, 400u);    // 68 ms a frame at the band; 3.4 s after each burst
  EXPECT_LE(mostInASecond, 17u);  // 22,000 bytes a second, and the depth saved
  const double rate = (sentAt.size() - late) * 1500.0 / (sentAt.back() - sentAt[late]);
  EXPECT_NEAR(rate, 22.0, 1.5);  // bytes per millisecond
}

// One flow alone keeps its order and loses what would wait too long, as a single queue.
TEST_F(BandControllerTest, ADownloadAloneIsBoundedByTheQueueTime) {
  Load({0, 20, false, true});
  for (int pass = 0; pass < 1000; ++pass) {
    std::vector<uint8_t> frame = DownloadFrame(1500);
    if (pass % 6 == 0)
      band_.Send(frame.data(), frame.size(), TBandController::kDownload,
                 static_cast<uint32_t>(frame.size()));
    clock_.Advance(10);
    band_.Flush();
    EXPECT_LE(band_.QueuedBytes(TBandController::kDownload), 4500u);
  }
  EXPECT_GT(band_.DroppedFrames(TBandController::kDownload), 5u);
}

// When the queue is full, a frame of a flow with little waiting takes the place of the
// oldest frame of the largest flow; the flows are then served in turns.
TEST_F(BandControllerTest, AFrameOfASmallFlowTakesThePlaceOfTheLargestFlowsOldest) {
  Load({1, 0, true, false});
  for (int i = 0; i < 50; ++i) Send(1000, TBandController::kUpload);
  std::vector<uint8_t> a = DownloadFrame(1000);
  for (uint8_t mark = 1; mark <= 3; ++mark) {
    a[60] = mark;
    band_.Send(a.data(), a.size(), TBandController::kUpload, static_cast<uint32_t>(a.size()));
  }
  a[60] = 4;  // a fourth of the same flow: its own flow is the largest, it goes
  band_.Send(a.data(), a.size(), TBandController::kUpload, static_cast<uint32_t>(a.size()));
  ASSERT_EQ(band_.QueuedFrames(TBandController::kUpload), 3u);
  EXPECT_EQ(band_.DroppedFrames(TBandController::kUpload), 1u);
  std::vector<uint8_t> ping = PingReply(9);
  band_.Send(ping.data(), ping.size(), TBandController::kUpload,
             static_cast<uint32_t>(ping.size()));
  EXPECT_EQ(band_.QueuedFrames(TBandController::kUpload), 3u);
  EXPECT_EQ(band_.DroppedFrames(TBandController::kUpload), 2u);
  for (int pass = 0; pass < 10; ++pass) {
    clock_.Advance(100000);
    band_.Flush();
  }
  ASSERT_EQ(up_.sent.size(), 53u);
  EXPECT_EQ(up_.sent[50][60], 2);  // the bulk flow's oldest went for the ping
  EXPECT_TRUE(IsPing(up_.sent[51]));
  EXPECT_EQ(up_.sent[52][60], 3);
}

// At 1 KB/s one frame takes longer than the queue's time: a few still wait, in order.
TEST_F(BandControllerTest, AQueueAlwaysKeepsAFewFramesAtALowBand) {
  Load({1, 0, true, false});
  for (int i = 0; i < 50; ++i) Send(1000, TBandController::kUpload);
  for (int i = 0; i < 10; ++i) Send(1000, TBandController::kUpload, static_cast<uint8_t>(i));
  EXPECT_EQ(band_.QueuedFrames(TBandController::kUpload), TBandController::kMinQueuedFrames);
  EXPECT_EQ(band_.DroppedFrames(TBandController::kUpload), 7u);
  clock_.Advance(100000);
  band_.Flush();
  ASSERT_EQ(up_.sent.size(), 53u);  // the first ones, in order
  EXPECT_EQ(up_.sent[50][0], 0);
  EXPECT_EQ(up_.sent[52][0], 2);
}

TEST_F(BandControllerTest, ReloadingDropsWaitingFramesAndHistory) {
  Load({1, 0, true, false});
  for (int i = 0; i < 51; ++i) Send(1000, TBandController::kUpload);
  ASSERT_EQ(band_.QueuedFrames(TBandController::kUpload), 1u);
  Load({1, 0, true, false});
  EXPECT_EQ(band_.QueuedFrames(TBandController::kUpload), 0u);
  Send(1000, TBandController::kUpload);  // a fresh start is unthrottled
  EXPECT_EQ(up_.sent.size(), 51u);
}

}  // namespace
}  // namespace qw
