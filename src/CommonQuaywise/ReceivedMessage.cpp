#include "CommonQuaywise/ReceivedMessage.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/Translator.h"
#include "platform/DateTime.h"
#include "platform/EventLoop.h"
#include "platform/Socket.h"

namespace qw {

std::atomic<int32_t> MessageTimeout{5000};

namespace {

// The wait runs the loop in short slices so that the tick counter, not the loop's own
// steady clock, decides when the budget is spent (tests move the tick counter).
constexpr std::chrono::milliseconds kWaitSlice{10};
constexpr size_t kReadChunk = 64 * 1024;

std::string FailureText(const TReceivedMessage::TOptions& options, int id) {
  return options.Text ? options.Text(id) : Translate(id);
}

// The reply as it arrives: a frame header, then the body up to its announced length.
class ReplyReader {
 public:
  // Takes one chunk; false when the reply can no longer become valid.
  bool Add(std::string_view chunk) {
    if (chunk.empty()) return true;
    received_ = true;
    if (!header_) {
      raw_ += chunk;
      TFrameHeader h = ParseFrameHeader(raw_);
      if (h.Result == TFrameHeader::kMalformed) {
        malformed_ = true;
        return false;
      }
      if (h.Result == TFrameHeader::kNeedMore) return true;
      header_ = h.Length;
      chunk = std::string_view(raw_).substr(h.HeaderSize);
    }
    // Bytes beyond the announced length belong to no reply of ours.
    body_.append(chunk.substr(0, *header_ - body_.size()));
    raw_.clear();
    return true;
  }

  bool Complete() const { return header_ && *header_ >= 1 && body_.size() == *header_; }
  // Something that may still have been the beginning of a valid reply came in.
  bool Started() const { return received_ && !malformed_; }
  const std::string& Body() const { return body_; }

 private:
  std::string raw_;  // header bytes until the CR LF
  std::optional<uint32_t> header_;
  std::string body_;
  bool received_ = false;
  bool malformed_ = false;
};

}  // namespace

TReceivedMessage::TReceivedMessage(std::string_view request, const std::string& host)
    : TReceivedMessage(request, host, TOptions{}) {}

TReceivedMessage::TReceivedMessage(std::string_view request, const std::string& host,
                                   TOptions options) {
  Outcome outcome = Outcome::kNoReply;
  try {
    outcome = Exchange(request, host, options);
  } catch (...) {
    Values.Clear();
    outcome = Outcome::kNoReply;
  }
  if (outcome == Outcome::kComplete) return;
  Values.Clear();
  try {
    Values.Add("ErrorMsg",
               FailureText(options,
                           outcome == Outcome::kIncomplete ? kTextReplyIncomplete : kTextNoReply));
  } catch (...) {
    Values.Add("ErrorMsg=");
  }
}

TReceivedMessage::Outcome TReceivedMessage::Exchange(std::string_view request,
                                                     const std::string& host,
                                                     const TOptions& options) {
  EventLoop& loop = options.Loop ? *options.Loop : EngineLoop();
  const uint32_t start = GetTickCount();
  const uint32_t budget = static_cast<uint32_t>(std::max<int32_t>(0, MessageTimeout.load()));
  auto elapsed = [start] { return static_cast<uint32_t>(GetTickCount() - start); };

  TTcpSocket socket = TTcpSocket::Connect(host, options.Port);
  bool connected = false;
  bool failed = false;  // the connection failed or closed: waiting longer brings nothing
  std::string unsent;
  ReplyReader reply;
  std::optional<EventLoop::FdWatch> watch;

  auto flush = [&] {
    if (unsent.empty()) return;
    unsent.erase(0, socket.Send(unsent).Bytes);
  };
  auto wantedEvents = [&] {
    if (!connected) return uint32_t{EventLoop::kWritable};
    return uint32_t{EventLoop::kReadable} | (unsent.empty() ? 0u : uint32_t{EventLoop::kWritable});
  };
  auto onEvents = [&](uint32_t events) {
    try {
      if (!connected) {
        socket.CompleteConnect();
        connected = true;
      } else {
        if (events & EventLoop::kWritable) flush();
        if (events & EventLoop::kReadable) {
          std::string chunk;
          TTcpSocket::TIoResult r = socket.ReadAvailable(chunk, kReadChunk);
          if (!reply.Add(chunk) || (r.Closed && !reply.Complete())) failed = true;
        }
      }
      watch->SetEvents(wantedEvents());
    } catch (const std::exception&) {
      // Socket errors raise nothing here: the request simply gets no (complete) reply.
      failed = true;
    }
  };
  watch.emplace(loop, socket.Fd(), wantedEvents(), onEvents);

  auto waitFor = [&](const std::function<bool()>& done) {
    auto finished = [&] { return failed || done() || elapsed() >= budget; };
    while (!finished() && !loop.Stopped()) {
      auto slice = std::min(kWaitSlice, std::chrono::milliseconds(budget - elapsed()));
      loop.ProcessMessagesUntil(EventLoop::Clock::now() + slice, finished);
    }
    return !failed && done();
  };

  if (!waitFor([&] { return connected; })) return Outcome::kNoReply;

  unsent = FrameMessage(request);
  flush();
  watch->SetEvents(wantedEvents());
  waitFor([&] { return reply.Complete(); });

  if (reply.Complete()) {
    Values.SetText(reply.Body());
    return Outcome::kComplete;
  }
  return reply.Started() ? Outcome::kIncomplete : Outcome::kNoReply;
}

}  // namespace qw
