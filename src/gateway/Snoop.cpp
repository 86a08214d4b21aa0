#include "gateway/Snoop.h"

#include <algorithm>
#include <array>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerLock.h"
#include "platform/CrashHandler.h"

namespace qw {
namespace {

constexpr size_t kMaxErrorText = 256;
constexpr auto kFailureLogInterval = std::chrono::seconds(1);

}  // namespace

// Short tries before sleeping: the lock is usually held only for one frame or one message.
bool LockUnlessStopped(ServerLockHold& hold, const std::stop_token& stop) {
  for (unsigned attempt = 0;; ++attempt) {
    if (hold.TryLock()) return true;
    if (stop.stop_requested()) return false;
    if (attempt < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// A capture thread's hold of ServerLock over a run of its frames, and the captures it sent
// frames to meanwhile: they send once the lock is let go. Lives on the capture thread's
// stack for the whole loop; the thread's sends find it through currentHold_.
class TCustomSnoop::TLockHold {
 public:
  TLockHold(TCustomSnoop& owner, bool serialised, const std::stop_token& stop)
      : owner_(owner), serialised_(serialised), stop_(stop) {}
  ~TLockHold() { End(); }
  TLockHold(const TLockHold&) = delete;
  TLockHold& operator=(const TLockHold&) = delete;

  // Holds the lock for the next frame; false when the thread was told to stop first.
  bool Begin() {
    if (serialised_ && !lock_.Held() && !LockUnlessStopped(lock_, stop_)) return false;
    LogFailures();
    return true;
  }
  // After a frame: a hold that covered kFramesPerLockHold frames ends.
  void Handled() {
    if (serialised_ && ++frames_ >= kFramesPerLockHold) End();
  }
  // Lets go of the lock and sends what the frames of the hold sent.
  void End() {
    lock_.Unlock();
    frames_ = 0;
    for (size_t i = 0; i < senderCount_; ++i) Keep(senders_[i]->SendQueued());
    senderCount_ = 0;
  }
  // Send failures wait for the next hold of the lock to be logged: the log takes
  // ServerLock, and a capture thread must never wait for it unless it may stop meanwhile.
  void Keep(std::vector<std::string> failures) {
    for (auto& failure : failures)
      if (failures_.size() < kMaxFailuresKept) failures_.push_back(std::move(failure));
  }
  // At the end of the loop: what is left is logged unless the thread was told to stop.
  void Finish() {
    End();
    if (!failures_.empty() && Begin()) End();
  }
  // A send during the hold: true when the frame is to wait for the hold's end.
  bool Defer(TCustomSnoop* sender) {
    if (!lock_.Held()) return false;
    for (size_t i = 0; i < senderCount_; ++i)
      if (senders_[i] == sender) return true;
    if (senderCount_ == senders_.size()) return false;  // more captures than expected
    senders_[senderCount_++] = sender;
    return true;
  }

 private:
  TCustomSnoop& owner_;
  ServerLockHold lock_;
  const bool serialised_;
  const std::stop_token& stop_;
  int frames_ = 0;
  static constexpr size_t kMaxFailuresKept = 64;

  void LogFailures() {
    if (failures_.empty()) return;
    owner_.LogSendFailures(failures_);
    failures_.clear();
  }

  std::array<TCustomSnoop*, 4> senders_{};
  size_t senderCount_ = 0;
  std::vector<std::string> failures_;
};

thread_local TCustomSnoop::TLockHold* TCustomSnoop::currentHold_ = nullptr;

TCustomSnoop::TCustomSnoop()
    : sendFailureLog_(kSendFailureWindow, [](const std::string& line) { LogQuietly(line); }),
      frameFailureLog_(kFailureLogInterval, [](const std::string& line) { LogQuietly(line); }) {
  try {
    for (auto& device : ListCaptureDevices()) {
      names_.push_back(device.Name);
      descriptions_.push_back(device.Description);
      netmasks_.push_back(device.Netmask);
    }
  } catch (const std::exception& e) {
    SetLastError(e.what());
  }
}

TCustomSnoop::~TCustomSnoop() {
  Close();
}

void TCustomSnoop::SetAdapterIndex(int32_t index) {
  if (index == adapterIndex_) return;
  if (index >= 0 && static_cast<size_t>(index) < names_.size()) {
    adapterIndex_ = index;
    adapterName_ = names_[index];
    adapterDescription_ = descriptions_[index];
  } else {
    adapterIndex_ = -1;
    adapterName_.clear();
  }
}

void TCustomSnoop::SetAdapterName(const std::string& name) {
  if (name == adapterName_) return;
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) {
    adapterIndex_ = -1;
    adapterName_.clear();
    adapterDescription_.clear();
    return;
  }
  SetAdapterIndex(static_cast<int32_t>(it - names_.begin()));
}

void TCustomSnoop::SetAdapterDescription(const std::string& description) {
  if (description == adapterDescription_) return;
  auto it = std::find(descriptions_.begin(), descriptions_.end(), description);
  if (it == descriptions_.end()) {
    adapterIndex_ = -1;
    adapterName_.clear();
    adapterDescription_.clear();
    return;
  }
  const auto index = static_cast<size_t>(it - descriptions_.begin());
  adapterIndex_ = static_cast<int32_t>(index);
  adapterName_ = names_[index];
  adapterDescription_ = descriptions_[index];
}

std::string TCustomSnoop::LastError() const {
  std::lock_guard lock(errorMutex_);
  return lastError_;
}

void TCustomSnoop::SetLastError(std::string text) {
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  std::lock_guard lock(errorMutex_);
  lastError_ = std::move(text);
}

void TCustomSnoop::Open() {
  if (Active()) {
    SetLastError("Snoop Error: Already open");
    return;
  }
  Close();  // a capture that ended by itself leaves its thread and handle behind
  std::vector<TCaptureDevice> devices;
  try {
    devices = ListCaptureDevices();
  } catch (const std::exception& e) {
    SetLastError(e.what());
    return;
  }
  auto device = std::find_if(devices.begin(), devices.end(),
                             [&](const TCaptureDevice& d) { return d.Name == adapterName_; });
  if (adapterName_.empty() || device == devices.end()) {
    SetLastError("Snoop Error: Invalid AdapterName");
    return;
  }
  TCaptureOptions options;
  options.Device = device->Name;
  options.Netmask = device->Netmask;
  options.SnapLen = SnapLen;
  options.Promiscuous = (Flags & 1) != 0;
  options.ReadTimeOutMs = std::max<int32_t>(1, ReadTimeOut);
  options.BusyPollMicroseconds = BusyPoll;
  options.Filter = Filter;
  {
    std::unique_lock lock(captureMutex_);
    try {
      capture_ = std::make_unique<TPacketCapture>(options);
    } catch (const std::exception& e) {
      SetLastError(e.what());
      return;
    }
    SetLastError("");
    DropQueued();  // what a send left behind as the last capture closed
    active_ = true;
  }
  if (CaptureEnabled) thread_ = std::jthread([this](std::stop_token stop) { CaptureLoop(stop); });
}

void TCustomSnoop::Close() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    thread_.request_stop();  // the loop ends once this frame's handler returns
    return;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    capture_->Wakeup();
    thread_.join();
  }
  thread_ = std::jthread();
  {
    std::unique_lock lock(captureMutex_);
    active_ = false;
    capture_.reset();
  }
  DropQueued();
}

void TCustomSnoop::SendRawFrame(const uint8_t* frame, size_t length) {
  if (!active_ || !frame || length == 0) return;
  {
    std::lock_guard lock(queueMutex_);
    queuedBytes_.insert(queuedBytes_.end(), frame, frame + length);
    queuedLengths_.push_back(static_cast<uint32_t>(length));
  }
  if (currentHold_ && currentHold_->Defer(this)) return;
  std::vector<std::string> failures = SendQueued();
  if (currentHold_) {
    currentHold_->Keep(std::move(failures));
    return;
  }
  // Other threads send holding ServerLock: logging here cannot wait on a capture thread.
  if (!failures.empty()) LogSendFailures(failures);
}

void TCustomSnoop::LogSendFailures(const std::vector<std::string>& failures) {
  ServerLockGuard lock(ServerLock());
  for (const std::string& failure : failures) sendFailureLog_.Note(failure, failure);
}

// Failed frames are skipped alone; their texts are returned, to be logged once no mutex
// of ours is held (the log takes ServerLock, which a sender waiting here may hold).
std::vector<std::string> TCustomSnoop::SendQueued() {
  std::vector<std::string> failures;
  std::lock_guard sending(sendMutex_);
  for (;;) {
    {
      std::lock_guard lock(queueMutex_);
      if (queuedLengths_.empty()) return failures;
      queuedBytes_.swap(sendingBytes_);
      queuedLengths_.swap(sendingLengths_);
    }
    sendingFrames_.clear();
    size_t offset = 0;
    for (uint32_t length : sendingLengths_) {
      sendingFrames_.push_back({sendingBytes_.data() + offset, length});
      offset += length;
    }
    {
      std::shared_lock lock(captureMutex_);
      if (active_ && capture_)
        capture_->InjectMany(sendingFrames_, [&failures](const std::string& failure) {
          failures.push_back("Error sending packets ! " + failure);
        });
    }
    sendingBytes_.clear();
    sendingLengths_.clear();
  }
}

void TCustomSnoop::DropQueued() {
  std::lock_guard lock(queueMutex_);
  queuedBytes_.clear();
  queuedLengths_.clear();
}

void TCustomSnoop::CaptureLoop(std::stop_token stop) {
  InstallCrashStackForThisThread();
  const bool serialised = ThreadSafe;  // read once, as the loop starts
  TLockHold hold(*this, serialised, stop);
  currentHold_ = &hold;
  auto handler = [&](const TCapturedFrame& frame) { Deliver(frame, hold); };
  try {
    while (!stop.stop_requested()) {
      capture_->Dispatch(handler);
      hold.End();
    }
  } catch (const std::exception& e) {
    SetLastError("Snoop Error: pcap_next_ex return -1");
    LogQuietly("Capture on " + adapterName_ + " ended: " + e.what());
  } catch (...) {
    SetLastError("Snoop Error: pcap_next_ex return -1");
    LogQuietly("Capture on " + adapterName_ + " ended: unknown exception");
  }
  hold.Finish();
  currentHold_ = nullptr;
  active_ = false;  // the handle stays until Close or the next Open
}

void TCustomSnoop::Deliver(const TCapturedFrame& frame, TLockHold& hold) {
  if (!hold.Begin()) return;
  try {
    DoCapture(frame);
  } catch (const std::exception& e) {
    ReportFrameFailure(e.what());
  } catch (...) {
    ReportFrameFailure("unknown exception");
  }
  hold.Handled();
}

void TCustomSnoop::ReportFrameFailure(const std::string& message) {
  // One key an adapter: whatever the message, a failing handler writes a line a second.
  const std::string key = "Frame handler on " + adapterName_;
  frameFailureLog_.Note(key, key + " : " + message);
}

void TSnoop::DoCapture(const TCapturedFrame& frame) {
  if (OnCapture) OnCapture(*this, frame);
}

}  // namespace qw
