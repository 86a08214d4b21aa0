#include "platform/PacketCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/SystemError.h"

namespace qw {
namespace {

[[noreturn]] void Fail(const std::string& call, const std::string& device, const char* text) {
  throw EPacketCapture(call + "(" + device + "): " + text);
}

// Closes a handle that never became ours.
struct PcapCloser {
  pcap_t* handle;
  ~PcapCloser() {
    if (handle) pcap_close(handle);
  }
};

struct DispatchContext {
  const TPacketCapture::FrameHandler* handler;
  pcap_t* handle;
  std::exception_ptr error;
};

// libpcap is C: nothing may unwind through it, so the handler's exception is kept and
// raised again once pcap_dispatch has returned.
void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* context = reinterpret_cast<DispatchContext*>(user);
  if (context->error) return;
  TCapturedFrame frame;
  frame.TimeStamp = header->ts;
  frame.CapturedLength = header->caplen;
  frame.WireLength = header->len;
  frame.Data = bytes;
  try {
    (*context->handler)(frame);
  } catch (...) {
    context->error = std::current_exception();
    pcap_breakloop(context->handle);
  }
}

}  // namespace

std::vector<TCaptureDevice> ListCaptureDevices() {
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, error) != 0)
    throw EPacketCapture(std::string("pcap_findalldevs: ") + error);
  std::vector<TCaptureDevice> devices;
  for (pcap_if_t* d = all; d; d = d->next) {
    TCaptureDevice device;
    device.Name = d->name ? d->name : "";
    device.Description = d->description ? d->description : "";
    for (pcap_addr_t* a = d->addresses; a; a = a->next) {
      if (a->addr && a->addr->sa_family == AF_INET && a->netmask) {
        device.Netmask = ntohl(reinterpret_cast<sockaddr_in*>(a->netmask)->sin_addr.s_addr);
        break;
      }
    }
    devices.push_back(std::move(device));
  }
  pcap_freealldevs(all);
  return devices;
}

TPacketCapture::TPacketCapture(const TCaptureOptions& options)
    : device_(options.Device),
      readTimeOutMs_(options.ReadTimeOutMs),
      busyPoll_(std::max(0, options.BusyPollMicroseconds)) {
  char error[PCAP_ERRBUF_SIZE] = "";
  PcapCloser owner{pcap_create(device_.c_str(), error)};
  if (!owner.handle) Fail("pcap_create", device_, error);
  pcap_t* h = owner.handle;
  if (pcap_set_snaplen(h, options.SnapLen) != 0 || pcap_set_promisc(h, options.Promiscuous) != 0 ||
      pcap_set_immediate_mode(h, 1) != 0 || pcap_set_timeout(h, options.ReadTimeOutMs) != 0)
    Fail("pcap_set", device_, pcap_geterr(h));
  const int activated = pcap_activate(h);
  if (activated < 0) {
    const char* text = activated == PCAP_ERROR ? pcap_geterr(h) : pcap_statustostr(activated);
    Fail("pcap_activate", device_, text);
  }
  if (pcap_datalink(h) != DLT_EN10MB) Fail("pcap_datalink", device_, "not an Ethernet device");
  if (options.InboundOnly && pcap_setdirection(h, PCAP_D_IN) != 0)
    Fail("pcap_setdirection", device_, pcap_geterr(h));
  if (!options.Filter.empty()) {
    bpf_program program{};
    if (pcap_compile(h, &program, options.Filter.c_str(), 1, htonl(options.Netmask)) != 0)
      Fail("pcap_compile", device_, pcap_geterr(h));
    const int set = pcap_setfilter(h, &program);
    pcap_freecode(&program);
    if (set != 0) Fail("pcap_setfilter", device_, pcap_geterr(h));
  }
  if (pcap_setnonblock(h, 1, error) != 0) Fail("pcap_setnonblock", device_, error);
  if (pcap_get_selectable_fd(h) < 0) Fail("pcap_get_selectable_fd", device_, "no descriptor");
  wakeFd_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_.Valid()) ThrowSystemError("eventfd");
  handle_ = std::exchange(owner.handle, nullptr);
}

TPacketCapture::~TPacketCapture() {
  if (handle_) pcap_close(handle_);
}

TPacketCapture::TWait TPacketCapture::Dispatch(const FrameHandler& handler, int maxFrames) {
  if (hadFrames_ && busyPoll_.count() > 0 && DeliverSoon(handler, maxFrames)) return TWait::Frames;
  hadFrames_ = false;
  pollfd fds[2] = {{pcap_get_selectable_fd(handle_), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
  const int ready = ::poll(fds, 2, readTimeOutMs_);
  if (ready < 0) {
    if (errno == EINTR) return TWait::TimedOut;
    ThrowSystemError("poll(" + device_ + ")");
  }
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_.Get(), &count, sizeof count);
    return TWait::Woken;
  }
  if (ready == 0) return TWait::TimedOut;
  const int delivered = DeliverWaiting(handler, maxFrames);
  // A non-blocking read does not report a device that went away: the descriptor does.
  if (delivered == 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fds[0].fd, SOL_SOCKET, SO_ERROR, &error, &size);
    Fail("poll", device_, error ? std::strerror(error) : "the capture device failed");
  }
  hadFrames_ = delivered > 0;
  return TWait::Frames;
}

int TPacketCapture::DeliverWaiting(const FrameHandler& handler, int maxFrames) {
  DispatchContext context{&handler, handle_, nullptr};
  const int delivered =
      pcap_dispatch(handle_, maxFrames, OnFrame, reinterpret_cast<u_char*>(&context));
  if (context.error) std::rethrow_exception(context.error);
  if (delivered == PCAP_ERROR) Fail("pcap_dispatch", device_, pcap_geterr(handle_));
  return std::max(delivered, 0);
}

bool TPacketCapture::DeliverSoon(const FrameHandler& handler, int maxFrames) {
  const auto until = std::chrono::steady_clock::now() + busyPoll_;
  do {
    if (DeliverWaiting(handler, maxFrames) > 0) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void TPacketCapture::Wakeup() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.Get(), &one, sizeof one);
}

std::string TPacketCapture::Inject(const uint8_t* frame, size_t length) {
  if (pcap_inject(handle_, frame, length) < 0) return pcap_geterr(handle_);
  return {};
}

void TPacketCapture::InjectMany(std::span<const TOutgoingFrame> frames,
                                const std::function<void(const std::string& failure)>& onFailure) {
  // Well below the kernel's limit (UIO_MAXIOV), and more than a lock hold of the gateway
  // sends.
  constexpr size_t kMessagesPerCall = 64;
  const int fd = pcap_fileno(handle_);
  while (!frames.empty()) {
    const size_t count = std::min(frames.size(), kMessagesPerCall);
    messages_.assign(count, mmsghdr{});
    vectors_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      vectors_[i] = {const_cast<uint8_t*>(frames[i].Data), frames[i].Length};
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd, messages_.data(), static_cast<unsigned>(count), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The first frame failed: say why, skip it and go on with the others.
      onFailure("send: " + std::string(std::strerror(errno)));
      frames = frames.subspan(1);
      continue;
    }
    frames = frames.subspan(static_cast<size_t>(sent));
  }
}

}  // namespace qw
