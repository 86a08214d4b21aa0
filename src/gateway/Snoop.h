#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/LogBursts.h"
#include "CommonQuaywise/ServerLock.h"
#include "gateway/PacketHelpers.h"
#include "platform/PacketCapture.h"

namespace qw {

// Takes ServerLock for the hold unless the thread is told to stop first, so that a thread
// stopping it while holding the lock never waits on this one. False when stopped.
bool LockUnlessStopped(ServerLockHold& hold, const std::stop_token& stop);

// Capture on one adapter: chooses the adapter among those libpcap lists, opens it
// (promiscuous, immediate, inbound frames only, optional filter) and runs one capture
// thread that hands every frame to DoCapture.
//
// Frames are handled in the capture thread itself. With ThreadSafe on (the default) frames
// are handled holding ServerLock, so frame handlers run one at a time with the rest of the
// server; the capture thread gives a frame up instead of waiting for the lock once it is
// told to stop, so Close may be called while holding ServerLock. The frames that one wait
// of the capture delivers are handled under one hold of the lock, at most
// kFramesPerLockHold of them, so that the timer passes and logins are never kept waiting
// longer than that many frames take.
//
// Frames sent (SendRawFrame, on any capture) by a capture thread while it holds the lock
// for its frames leave once it lets go of the lock: a send runs the receiving side's
// network stack in the sending thread, and that must not hold up the rest of the server.
// Every send goes through its capture's queue, so frames leave each adapter in the order
// they were sent, whichever thread sent them.
//
// An exception leaving DoCapture is caught for that frame and logged at level 0 (at most
// one line per second per capture, with a count of those left out); the capture goes on.
// A send that fails is logged "Error sending packets ! " and the reason, at level 0, through
// the capture's burst log: one line at once, then for the next kSendFailureWindow alike
// failures are only counted ("<line>: <n> more in <s> s").
// A capture that fails (adapter removed or down) ends its thread: the component becomes
// inactive with LastError set and the reason logged.
//
// Failures of libpcap never raise: they leave the component inactive with LastError.
// Settings (adapter, filter, snap length, flags, read time-out) are changed while
// inactive, by the thread that opens and closes. SendRawFrame may be called from any
// thread.
class TCustomSnoop : public TFrameSender {
 public:
  static constexpr int kFramesPerLockHold = 32;
  static constexpr std::chrono::seconds kSendFailureWindow{10};

  TCustomSnoop();
  ~TCustomSnoop() override;
  TCustomSnoop(const TCustomSnoop&) = delete;
  TCustomSnoop& operator=(const TCustomSnoop&) = delete;

  // The adapters as libpcap listed them when the component was created.
  const std::vector<std::string>& AdapterNames() const { return names_; }
  const std::vector<std::string>& AdapterDescriptions() const { return descriptions_; }

  int32_t AdapterIndex() const { return adapterIndex_; }
  const std::string& AdapterName() const { return adapterName_; }
  const std::string& AdapterDescription() const { return adapterDescription_; }
  // An index outside the list chooses no adapter (index -1, empty name).
  void SetAdapterIndex(int32_t index);
  // The first exact match in the list chooses the adapter; no match chooses none.
  void SetAdapterName(const std::string& name);
  void SetAdapterDescription(const std::string& description);

  bool CaptureEnabled = true;  // Open starts the capture thread
  bool ThreadSafe = true;      // frames handled holding ServerLock
  std::string Filter;          // packet-filter expression; empty captures everything
  int32_t SnapLen = 1600;
  int32_t Flags = 1;          // 1: promiscuous
  int32_t ReadTimeOut = 100;  // ms; how soon the thread notices a stop without a wake-up
  int32_t BusyPoll = 0;       // µs the thread spins for the next frames before it sleeps

  bool Active() const { return active_.load(); }
  std::string LastError() const;

  void Open();
  // Stops the capture thread and closes the capture. From within a frame handler of this
  // capture it only tells the thread to stop; the thread ends after the handler returns.
  // A class deriving from this one calls Close in its own destructor, so that no frame
  // reaches a half-destroyed object.
  void Close();

  // TFrameSender: sends through the open capture; nothing while inactive. A failed send is
  // logged (above). Called by a capture thread for its frames, the frame leaves once that
  // thread lets go of ServerLock; otherwise at once.
  void SendRawFrame(const uint8_t* frame, size_t length) override;

 protected:
  // One captured frame; the bytes are valid only during the call.
  virtual void DoCapture(const TCapturedFrame& frame) = 0;

 private:
  class TLockHold;
  // The hold of the capture thread running on this thread; nullptr on any other thread.
  static thread_local TLockHold* currentHold_;

  void CaptureLoop(std::stop_token stop);
  void Deliver(const TCapturedFrame& frame, TLockHold& hold);
  // Sends what waits in the queue, in order; one thread at a time.
  std::vector<std::string> SendQueued();
  void DropQueued();
  void ReportFrameFailure(const std::string& message);
  // Takes ServerLock, which guards sendFailureLog_.
  void LogSendFailures(const std::vector<std::string>& failures);
  void SetLastError(std::string text);

  std::vector<std::string> names_;
  std::vector<std::string> descriptions_;
  std::vector<uint32_t> netmasks_;
  int32_t adapterIndex_ = -1;
  std::string adapterName_;
  std::string adapterDescription_;

  mutable std::mutex errorMutex_;
  std::string lastError_;
  std::atomic<bool> active_{false};

  // Exclusive while opening and closing, shared while sending.
  std::shared_mutex captureMutex_;
  std::unique_ptr<TPacketCapture> capture_;
  std::jthread thread_;

  // Frames waiting to be sent: their bytes one after another, and their lengths.
  std::mutex queueMutex_;
  std::vector<uint8_t> queuedBytes_;
  std::vector<uint32_t> queuedLengths_;
  // Held by the thread sending; the frames it took from the queue.
  std::mutex sendMutex_;
  std::vector<uint8_t> sendingBytes_;
  std::vector<uint32_t> sendingLengths_;
  std::vector<TOutgoingFrame> sendingFrames_;

  // Guarded by ServerLock.
  TLogBursts sendFailureLog_;

  // Touched by the capture thread only: one line a second of a failing frame handler.
  TLogBursts frameFailureLog_;
};

// A capture that hands every frame to OnCapture.
class TSnoop : public TCustomSnoop {
 public:
  // The capture ends before OnCapture goes: no frame reaches a handler being destroyed.
  ~TSnoop() override { Close(); }

  using TOnCaptureEvent = std::function<void(TSnoop& sender, const TCapturedFrame& frame)>;
  // Set while inactive.
  TOnCaptureEvent OnCapture;

 protected:
  void DoCapture(const TCapturedFrame& frame) override;
};

}  // namespace qw
