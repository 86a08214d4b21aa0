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
    band_.Send(frame.data(), frame.size(), d);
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

// At 20 KB/s a download's frames may wait about 200 ms: during a download faster than the
// band, what the band cannot carry is dropped rather than queued, and the pings that get
// a place in the queue leave after some 200 ms, not seconds (the window of 50 sends
// holds the direction back at times on top of the queue: 540 ms at worst here).
TEST_F(BandControllerTest, AFrameWaitsAboutTheQueueTimeAtTheBand) {
  Load({0, 20, false, true});
  std::map<uint8_t, uint32_t> pings;  // mark -> when it was sent
  std::vector<uint32_t> waits;
  size_t seen = 0;
  for (int pass = 0; pass < 1000; ++pass) {  // 10 s
    if (pass >= 400 && pass % 13 == 0) {     // pings at every phase of the download's frames
      const uint8_t mark = static_cast<uint8_t>(pass / 13);
      pings[mark] = clock_.tick;
      Send(98, TBandController::kDownload, mark);
    }
    if (pass % 6 == 0) Send(1500, TBandController::kDownload, 1);  // 25 KB/s
    clock_.Advance(10);
    band_.Flush();
    // 200 ms at 22 bytes/ms, or the few frames always kept.
    EXPECT_LE(band_.QueuedBytes(TBandController::kDownload), 4500u + 98u);
    for (; seen < down_.sent.size(); ++seen) {
      const auto& frame = down_.sent[seen];
      if (frame.size() == 98) waits.push_back(clock_.tick - pings[frame[0]]);
    }
  }
  ASSERT_GE(waits.size(), 10u) << "the pings never got a place in the queue";
  std::sort(waits.begin(), waits.end());
  EXPECT_LE(waits[waits.size() / 2], 200u);
  EXPECT_LE(waits.back(), 600u);
  EXPECT_GT(band_.DroppedFrames(TBandController::kDownload), 5u);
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
