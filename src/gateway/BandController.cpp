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
    lane.flows.clear();
    lane.round.clear();
    lane.queuedFrames = 0;
    lane.queuedBytes = 0;
    lane.dropped = 0;
    lane.count = lane.next = 0;
    lane.total = 0;
    lane.credit = 0;
    lane.creditTick = 0;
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
  return total / elapsed > lane.band * kTolerance ||
         CreditAt(lane, now) < static_cast<double>(size);
}

// What the band has carried since the last send, on top of what was left then, up to the
// depth saved for late timer passes.
double TBandController::CreditAt(const TLane& lane, uint32_t now) {
  const double rate = lane.band * kTolerance;
  const double depth =
      std::max(rate * kPaceDepthMs, static_cast<double>(kPaceDepthFrames * kQuantum));
  return std::min(depth, lane.credit + rate * static_cast<uint32_t>(now - lane.creditTick));
}

void TBandController::SendNow(TLane& lane, const uint8_t* frame, size_t length, uint32_t counted,
                              uint32_t now) {
  TPacketInfo& slot = lane.history[lane.next];
  if (lane.count == kWindow)
    lane.total -= slot.size;
  else
    ++lane.count;
  slot = {static_cast<uint32_t>(length), now};
  lane.total += slot.size;
  lane.next = (lane.next + 1) % kWindow;
  if (lane.limit && lane.band > 0) {
    // The unthrottled start spends more than there is: the pacing starts from nothing.
    lane.credit = std::max(0.0, CreditAt(lane, now) - static_cast<double>(length));
    lane.creditTick = now;
  }
  SendRawFrame(lane.sender, frame, length);
  sentBytes_ += counted;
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

// The sub-queue of a frame: its IPv4 addresses and protocol, with the ports of TCP and UDP
// or the identifier of an ICMP echo. Fragments leave the ports out, so that all pieces of
// a packet wait in one sub-queue; anything else than IPv4 shares the first one.
size_t TBandController::FlowOf(const uint8_t* frame, size_t length) {
  const size_t ip = kEthernetHeaderSize;
  if (length < ip + 20 || ReadWord(frame + 12) != kEtherTypeIPv4 || (frame[ip] >> 4) != 4) return 0;
  const size_t l4 = ip + static_cast<size_t>(frame[ip] & 0x0F) * 4;
  const uint8_t protocol = frame[ip + 9];
  uint64_t key = static_cast<uint64_t>(ReadLong(frame + ip + 12)) << 32 | ReadLong(frame + ip + 16);
  key = key * 0x9E3779B97F4A7C15ull ^ protocol;
  const bool fragment = (ReadWord(frame + ip + 6) & 0x3FFF) != 0;
  if (!fragment && (protocol == kProtocolTCP || protocol == kProtocolUDP) && length >= l4 + 4)
    key = key * 0x9E3779B97F4A7C15ull ^ ReadLong(frame + l4);
  else if (!fragment && protocol == kProtocolICMP && length >= l4 + 8 &&
           (frame[l4] == 0 || frame[l4] == 8))
    key = key * 0x9E3779B97F4A7C15ull ^ ReadWord(frame + l4 + 4);
  key *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(key >> 32) % kFlowQueues;
}

// Only called while frames wait.
size_t TBandController::LargestFlow(const TLane& lane) {
  size_t largest = lane.round.front();
  for (size_t index : lane.round)
    if (lane.flows[index].bytes > lane.flows[largest].bytes) largest = index;
  return largest;
}

// A flow left with nothing waiting leaves the round.
TBandController::TQueuedFrame TBandController::TakeOldest(TLane& lane, size_t index) {
  TFlowQueue& flow = lane.flows[index];
  TQueuedFrame frame = std::move(flow.frames.front());
  flow.frames.pop_front();
  flow.bytes -= frame.bytes.size();
  --lane.queuedFrames;
  lane.queuedBytes -= frame.bytes.size();
  if (flow.frames.empty()) lane.round.erase(std::find(lane.round.begin(), lane.round.end(), index));
  return frame;
}

void TBandController::DropOldest(TLane& lane, size_t index) {
  TakeOldest(lane, index);
  ++lane.dropped;
}

// A frame that would wait longer than kMaxWaitMs, once a few frames wait, takes the place
// of the oldest frame of the largest flow; when its own flow is the largest it is dropped
// itself. So a download keeping the queue full slows down, and a ping still gets a place.
void TBandController::Enqueue(TLane& lane, const uint8_t* frame, size_t length, uint32_t counted,
                              uint32_t now) {
  if (length > queueCapBytes_) {
    ++lane.dropped;
    return;
  }
  if (lane.flows.empty()) lane.flows.resize(kFlowQueues);
  const size_t index = FlowOf(frame, length);
  while (lane.queuedFrames >= kMinQueuedFrames && WaitMs(lane, length, now) > kMaxWaitMs) {
    const size_t largest = LargestFlow(lane);
    if (largest == index || lane.flows[index].bytes + length >= lane.flows[largest].bytes) {
      ++lane.dropped;
      return;
    }
    DropOldest(lane, largest);
  }
  while (lane.queuedBytes + length > queueCapBytes_) DropOldest(lane, LargestFlow(lane));
  TFlowQueue& flow = lane.flows[index];
  if (flow.frames.empty()) {
    // A flow that had nothing waiting goes at its first turn.
    flow.deficit = kQuantum;
    lane.round.push_back(index);
  }
  flow.frames.push_back({std::vector<uint8_t>(frame, frame + length), counted});
  flow.bytes += length;
  ++lane.queuedFrames;
  lane.queuedBytes += length;
}

// Deficit round robin: the flow at the front sends while its deficit covers its next frame,
// then goes to the back with one more quantum.
void TBandController::FlushLane(TLane& lane, uint32_t now) {
  while (!lane.round.empty()) {
    const size_t index = lane.round.front();
    TFlowQueue& flow = lane.flows[index];
    const size_t size = flow.frames.front().bytes.size();
    if (flow.deficit < static_cast<int32_t>(size)) {
      flow.deficit += kQuantum;
      lane.round.pop_front();
      lane.round.push_back(index);
      continue;
    }
    if (IsOverBand(lane, size, now)) return;
    flow.deficit -= static_cast<int32_t>(size);
    const TQueuedFrame frame = TakeOldest(lane, index);
    SendNow(lane, frame.bytes.data(), size, frame.counted, now);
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

void TBandController::Send(const uint8_t* frame, size_t length, TDirection direction,
                           uint32_t counted) {
  // The clock is read only when some direction is limited: the times of unlimited sends
  // are never compared (LoadSettings starts the history afresh).
  const bool anyLimited = IsLimited(kUpload) || IsLimited(kDownload);
  const uint32_t now = anyLimited ? clock_.TickCount() : 0;
  if (anyLimited) FlushAt(now);
  TLane& lane = lanes_[direction];
  // Behind frames already waiting, a frame waits too: order within a flow is kept.
  if (IsLimited(direction) && (lane.queuedFrames != 0 || IsOverBand(lane, length, now))) {
    Enqueue(lane, frame, length, counted, now);
    return;
  }
  SendNow(lane, frame, length, counted, now);
}

}  // namespace qw
