#include "gateway/BandController.h"

#include <algorithm>

namespace qw {

TBandController::TBandController(Clock& clock, size_t queueCapBytes)
    : clock_(clock), queueCapBytes_(queueCapBytes) {}

void TBandController::LoadSettings(const TBandSettings& settings, TFrameSender* uploadSender,
                                   TFrameSender* downloadSender) {
  lanes_[kUpload].band = settings.UploadBand;
  lanes_[kUpload].limit = settings.LimitUploadBand;
  lanes_[kUpload].sender = uploadSender;
  lanes_[kDownload].band = settings.DownloadBand;
  lanes_[kDownload].limit = settings.LimitDownloadBand;
  lanes_[kDownload].sender = downloadSender;
  Clear();
}

void TBandController::Clear() {
  for (TLane& lane : lanes_) {
    lane.queue.clear();
    lane.queuedBytes = 0;
    lane.dropped = 0;
    lane.count = lane.next = 0;
    lane.total = 0;
  }
}

bool TBandController::IsLimited(TDirection direction) const {
  return lanes_[direction].limit && lanes_[direction].band > 0;
}

bool TBandController::IsOverBand(const TLane& lane, size_t size, uint32_t now) const {
  if (lane.count < kWindow) return false;
  const uint32_t oldest = lane.history[lane.next].tick;  // the ring is full: next is oldest
  const uint32_t elapsed = now - oldest;
  if (elapsed == 0) return true;
  const double total = static_cast<double>(lane.total + size);
  return total / elapsed > lane.band * kTolerance;
}

void TBandController::SendNow(TLane& lane, const uint8_t* frame, size_t length, uint32_t now) {
  TPacketInfo& slot = lane.history[lane.next];
  if (lane.count == kWindow)
    lane.total -= slot.size;
  else
    ++lane.count;
  slot = {static_cast<uint32_t>(length), now};
  lane.total += slot.size;
  lane.next = (lane.next + 1) % kWindow;
  SendRawFrame(lane.sender, frame, length);
}

// How long a frame queued now would wait: until the window lets the frames ahead of it and
// itself go at the band (with the tolerance), counting the sends the window still holds.
double TBandController::WaitMs(const TLane& lane, size_t length, uint32_t now) const {
  const double rate = lane.band * kTolerance;
  const double ahead = static_cast<double>(lane.queuedBytes + length);
  double wait = ahead / rate;
  if (lane.count == kWindow) {
    const uint32_t elapsed = now - lane.history[lane.next].tick;
    wait = std::max(wait, (static_cast<double>(lane.total) + ahead) / rate - elapsed);
  }
  return wait;
}

// A frame that would wait longer than kMaxWaitMs is dropped, once a few frames wait. A
// small one (a ping, a DNS answer, an acknowledgement) may wait a little longer: a download
// that keeps the queue full would otherwise leave no place for it.
void TBandController::Enqueue(TLane& lane, const uint8_t* frame, size_t length, uint32_t now) {
  const double allowed = kMaxWaitMs + (length <= kSmallFrame ? kSmallFrameGraceMs : 0);
  if (length > queueCapBytes_ ||
      (lane.queue.size() >= kMinQueuedFrames && WaitMs(lane, length, now) > allowed)) {
    ++lane.dropped;
    return;
  }
  while (lane.queuedBytes + length > queueCapBytes_) {
    lane.queuedBytes -= lane.queue.front().size();
    lane.queue.pop_front();
    ++lane.dropped;
  }
  lane.queue.emplace_back(frame, frame + length);
  lane.queuedBytes += length;
}

void TBandController::FlushLane(TLane& lane, uint32_t now) {
  while (!lane.queue.empty() && !IsOverBand(lane, lane.queue.front().size(), now)) {
    std::vector<uint8_t> frame = std::move(lane.queue.front());
    lane.queue.pop_front();
    lane.queuedBytes -= frame.size();
    SendNow(lane, frame.data(), frame.size(), now);
  }
}

void TBandController::Flush() {
  if (IsLimited(kUpload) || IsLimited(kDownload)) FlushAt(clock_.TickCount());
}

void TBandController::FlushAt(uint32_t now) {
  for (int d : {kUpload, kDownload}) {
    if (IsLimited(static_cast<TDirection>(d))) FlushLane(lanes_[d], now);
  }
}

void TBandController::Send(const uint8_t* frame, size_t length, TDirection direction) {
  // The clock is read only when some direction is limited: the times of unlimited sends
  // are never compared (LoadSettings starts the history afresh).
  const bool anyLimited = IsLimited(kUpload) || IsLimited(kDownload);
  const uint32_t now = anyLimited ? clock_.TickCount() : 0;
  if (anyLimited) FlushAt(now);
  TLane& lane = lanes_[direction];
  // Behind frames already waiting, a frame waits too: order within a direction is kept.
  if (IsLimited(direction) && (!lane.queue.empty() || IsOverBand(lane, length, now))) {
    Enqueue(lane, frame, length, now);
    return;
  }
  SendNow(lane, frame, length, now);
}

}  // namespace qw
