#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "gateway/PacketHelpers.h"
#include "platform/DateTime.h"

namespace qw {

// The limits of a customer's group, in kilobytes per second (= bytes per millisecond).
struct TBandSettings {
  int32_t UploadBand = 0;
  int32_t DownloadBand = 0;
  bool LimitUploadBand = false;
  bool LimitDownloadBand = false;
};

// Limits the rate at which the gateway forwards one customer's frames, per direction
// (0 upload, device towards the internet; 1 download). A frame is sent at once unless the
// last 50 sends of its direction plus this frame would exceed the band by more than 10 %
// over the time since the oldest of those 50; then it waits in the direction's queue, which
// Flush (the gateway's 10 ms timer, and every Send) empties as the rate allows.
//
// The window alone would let a direction go in bursts: once the sends of a pause have left
// it, up to 50 frames may go at once, and then nothing for as long as the band needs to
// carry them (3.4 s at 20 KB/s), a pattern that repeats itself. So sends are also paced:
// a frame also waits until the band (with the tolerance) has carried the frames before
// it, with at most kPaceDepthMs of the band (or kPaceDepthFrames frames) saved up while
// nothing was sent, as the timer's passes come late and TCP sends a few frames together.
//
// The queue is fair between the customer's flows: frames wait in one of kFlowQueues
// sub-queues chosen by their addresses, protocol and ports (or echo identifier), served
// round robin by deficit (kQuantum bytes a turn), so that a ping or a page's first
// segment waits behind at most a frame or so of each other flow, never behind a
// download's whole backlog. Order within a flow is kept.
//
// A direction without limit, or with band 0, is never queued. Once kMinQueuedFrames wait, a
// frame that would wait longer than kMaxWaitMs (behind all frames waiting, and while the
// window of sends holds the direction back) makes room by dropping the oldest frame of the
// flow holding the most bytes, or is dropped itself when its own flow is that one: TCP
// slows down instead of queueing, and a flow with little waiting always gets a place. A
// queue that still reaches kQueueCapBytes loses the oldest frames of its largest flow, as
// a router's full queue would. Until 50 frames have gone out in a direction it is never
// over band, so a new session starts unthrottled (and the burst of those 50 frames holds
// the direction back for as long as the band needs to carry them).
//
// Not thread-safe: caller holds ServerLock (frame handlers, timer pass, login).
class TBandController {
 public:
  static constexpr size_t kWindow = 50;
  static constexpr double kTolerance = 1.1;
  static constexpr size_t kQueueCapBytes = 512 * 1024;
  static constexpr uint32_t kMaxWaitMs = 200;
  static constexpr size_t kMinQueuedFrames = 3;
  static constexpr size_t kFlowQueues = 64;
  static constexpr int32_t kQuantum = 1514;
  static constexpr uint32_t kPaceDepthMs = 20;
  static constexpr size_t kPaceDepthFrames = 4;
  enum TDirection : int { kUpload = 0, kDownload = 1 };

  explicit TBandController(Clock& clock = CurrentClock(), size_t queueCapBytes = kQueueCapBytes);

  // Takes the limits and the two senders (upload: the internet adapter's capture; download:
  // the LAN adapter's), dropping whatever waits or was counted.
  void LoadSettings(const TBandSettings& settings, TFrameSender* uploadSender,
                    TFrameSender* downloadSender);

  // Sends the frame at once or queues a copy of it. counted: the bytes the frame adds to
  // the session's traffic once it is sent (0: none); a frame dropped unsent adds nothing.
  void Send(const uint8_t* frame, size_t length, TDirection direction, uint32_t counted);
  // Sends what the rate allows from both queues, oldest first.
  void Flush();
  // Drops every waiting frame and the history of sends.
  void Clear();
  // The counted bytes of the frames sent since the last call (by Send or Flush, both
  // directions); the caller adds them to the session's traffic.
  uint64_t TakeSentBytes() {
    const uint64_t sent = sentBytes_;
    sentBytes_ = 0;
    return sent;
  }

  bool IsLimited(TDirection direction) const;
  size_t QueuedFrames(TDirection direction) const { return lanes_[direction].queuedFrames; }
  size_t QueuedBytes(TDirection direction) const { return lanes_[direction].queuedBytes; }
  // Frames dropped because the queue was full (in bytes or in waiting time), since the
  // settings were loaded.
  uint64_t DroppedFrames(TDirection direction) const { return lanes_[direction].dropped; }

 private:
  struct TPacketInfo {
    uint32_t size = 0;
    uint32_t tick = 0;
  };
  struct TQueuedFrame {
    std::vector<uint8_t> bytes;
    uint32_t counted = 0;
  };
  struct TFlowQueue {
    std::deque<TQueuedFrame> frames;
    size_t bytes = 0;
    int32_t deficit = 0;  // set when the flow joins the round
  };
  struct TLane {
    int32_t band = 0;
    bool limit = false;
    TFrameSender* sender = nullptr;
    // Made at the first frame that waits: most lanes never queue.
    std::vector<TFlowQueue> flows;
    std::deque<size_t> round;  // the flows with frames waiting, in serving order
    size_t queuedFrames = 0;
    size_t queuedBytes = 0;
    uint64_t dropped = 0;
    // The last kWindow sends as a ring; total is the sum of their sizes.
    std::array<TPacketInfo, kWindow> history{};
    size_t count = 0;
    size_t next = 0;
    uint64_t total = 0;
    // The pacing: bytes the band has carried and not yet spent, as of creditTick.
    double credit = 0;
    uint32_t creditTick = 0;
  };

  bool IsOverBand(const TLane& lane, size_t size, uint32_t now) const;
  static double CreditAt(const TLane& lane, uint32_t now);
  void SendNow(TLane& lane, const uint8_t* frame, size_t length, uint32_t counted, uint32_t now);
  void FlushLane(TLane& lane, uint32_t now);
  void FlushAt(uint32_t now);
  void Enqueue(TLane& lane, const uint8_t* frame, size_t length, uint32_t counted, uint32_t now);
  static size_t FlowOf(const uint8_t* frame, size_t length);
  static size_t LargestFlow(const TLane& lane);
  static TQueuedFrame TakeOldest(TLane& lane, size_t flow);
  static void DropOldest(TLane& lane, size_t flow);
  double WaitMs(const TLane& lane, size_t length, uint32_t now) const;

  Clock& clock_;
  size_t queueCapBytes_;
  std::array<TLane, 2> lanes_;
  uint64_t sentBytes_ = 0;
};

}  // namespace qw
