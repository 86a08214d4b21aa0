#include "gateway/Redirector.h"

#include <algorithm>
#include <cstring>

#include "platform/AsciiText.h"
#include "platform/Random.h"

namespace qw {

namespace {

constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpSyn = 0x02;
constexpr size_t kIpHeader = 20;
constexpr size_t kTcpHeader = 20;

bool StartsWithHttp(std::string_view payload) {
  static constexpr std::string_view kHttp = "HTTP/1.";
  return payload.size() >= kHttp.size() &&
         ascii::EqualsIgnoreCase(payload.substr(0, kHttp.size()), kHttp);
}

}  // namespace

TRedirector::TRedirector() : PageNumber([] { return RandomBelow(1000); }) {}

std::string TRedirector::BuildRedirectText(const std::string& lanAddress, uint32_t number,
                                           uint16_t port) {
  const std::string body = kRedirectBody;
  const std::string host =
      port == kWebPort || port == 0 ? lanAddress : lanAddress + ":" + std::to_string(port);
  std::string text;
  text += "HTTP/1.1 302 Temporary Redirect\r\n";
  text += "Location: http://" + host + "/" + kLoginPage + std::to_string(number) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Content-Type: text/html\r\n";
  text += "Cache-control: no-cache\r\n";
  text += "\r\n";
  text += body;
  return text;
}

void TRedirector::RedirectRequest(TFrameView& frame, uint8_t octet) {
  if (!frame.IsTCP()) return;
  TRedirectEntry& entry = entries_[octet];
  entry.DeviceAddress = frame.SourceAddress();
  entry.AskedDestination = frame.DestinationAddress();
  entry.SourcePort = frame.SourcePort();
  entry.DeviceMac = frame.SourceMac();

  if (RedirectMode == 0) {
    // Only a whole packet can be handed to the local stack.
    const size_t packetLength = frame.TotalLength();
    if (!LocalInjector || frame.IpCapturedLength() < packetLength) return;
    RememberLocalConnection(frame, octet);
    frame.SetSourceAddress(kMadeUpNetwork | octet);
    frame.SetDestinationAddress(InternetAdapterAddress);
    frame.SetDestinationPort(LocalPortalPort());
    LocalInjector(frame.Data() + frame.IpOffset(), packetLength);
    return;
  }
  if (RedirectMode == 1 && !PassesBeforeLogin(frame, octet)) return;
  const uint64_t key = OutsideKey(frame, octet);
  if (Nat && !Nat->Translate(frame)) {
    // A connection the device may not open leaves no trace.
    if (RedirectMode == 1 && (frame.TcpFlags() & kTcpSyn) != 0 &&
        outsideConnections_.erase(key) > 0)
      --outsidePerDevice_[octet];
    return;
  }
  frame.SetDestinationMac(InternetGatewayMac);
  frame.SetSourceMac(InternetAdapterMac);
  SendRawFrame(InternetSender, frame.Data(), frame.Length());
}

void TRedirector::RememberLocalConnection(const TFrameView& frame, uint8_t octet) {
  const uint32_t key = uint32_t{octet} << 16 | frame.SourcePort();
  if ((frame.TcpFlags() & kTcpRst) != 0) {
    localConnections_.erase(key);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!localConnections_.contains(key) && localConnections_.size() >= kMaxLocalConnections) {
    // A device opening connection after connection keeps the table full: it is swept at
    // most once a second, not for every new connection.
    if (now - lastSweep_ >= std::chrono::seconds(1)) {
      lastSweep_ = now;
      std::erase_if(localConnections_,
                    [&](const auto& c) { return now - c.second >= kLocalConnectionIdle; });
    }
    // Still full: this one is not followed after a login (it may then be cut).
    if (localConnections_.size() >= kMaxLocalConnections) return;
  }
  localConnections_[key] = now;
}

uint64_t TRedirector::OutsideKey(const TFrameView& frame, uint8_t octet) {
  return static_cast<uint64_t>(octet) << 48 | static_cast<uint64_t>(frame.SourcePort()) << 32 |
         frame.DestinationAddress();
}

// At most once a second: a device opening connection after connection pays for it, not
// every frame.
void TRedirector::SweepOutsideConnections(std::chrono::steady_clock::time_point now) {
  if (now - lastOutsideSweep_ < std::chrono::seconds(1)) return;
  lastOutsideSweep_ = now;
  std::erase_if(outsideConnections_, [&](const auto& c) {
    if (now - c.second.LastSeen < kOutsideConnectionIdle) return false;
    --outsidePerDevice_[c.first >> 48];
    return true;
  });
}

bool TRedirector::PassesBeforeLogin(TFrameView& frame, uint8_t octet) {
  const uint64_t key = OutsideKey(frame, octet);
  const uint8_t flags = frame.TcpFlags();
  const auto now = std::chrono::steady_clock::now();
  if ((flags & kTcpSyn) != 0) {
    auto found = outsideConnections_.find(key);
    if (found == outsideConnections_.end()) {
      // A flood beyond the device's rate is dropped before it costs anything more.
      if (Nat && !Nat->MayOpen(frame.SourceAddress())) return false;
      if (outsideConnections_.size() >= kMaxOutsideConnections ||
          outsidePerDevice_[octet] >= kMaxOutsideConnectionsPerDevice)
        SweepOutsideConnections(now);
      // Each device has a share of its own: one that fills it hinders nobody else.
      if (outsideConnections_.size() >= kMaxOutsideConnections ||
          outsidePerDevice_[octet] >= kMaxOutsideConnectionsPerDevice)
        return false;
      found = outsideConnections_.emplace(key, TOutsideConnection{}).first;
      ++outsidePerDevice_[octet];
    }
    // A SYN sent again (or made up) on a known connection keeps what the head has sent:
    // starting over would let a head that never ends carry any amount, 8 KB at a time.
    found->second.LastSeen = now;
    return frame.Payload().empty();  // data on a SYN is no part of a browser's request
  }
  const std::string_view payload = frame.Payload();
  if (payload.empty()) return true;  // acknowledgements, FIN, RST
  const auto found = outsideConnections_.find(key);
  if (found == outsideConnections_.end()) return false;  // no handshake seen
  TOutsideConnection& c = found->second;
  c.LastSeen = now;
  if (c.HeadDone || frame.IpCapturedLength() < frame.TotalLength() || frame.MoreFragments())
    return false;
  // Up to the blank line that ends the head, which may straddle segments.
  uint32_t tail = c.Tail;
  size_t keep = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    tail = tail << 8 | static_cast<uint8_t>(payload[i]);
    if (tail == 0x0D0A0D0Au) {
      keep = i + 1;
      break;
    }
  }
  if (c.HeadBytes + (keep ? keep : payload.size()) > kMaxRequestHead) {
    c.HeadDone = true;
    return false;
  }
  c.Tail = tail;
  if (keep == 0) {
    c.HeadBytes += payload.size();
    return true;
  }
  c.HeadDone = true;
  if (keep < payload.size()) {
    // The body that came with the head stays here: the segment ends with the head.
    const size_t total = frame.TotalLength() - (payload.size() - keep);
    WriteWord(frame.Data() + frame.IpOffset() + 2, static_cast<uint16_t>(total));
    TFrameView shorter(frame.Data(), frame.IpOffset() + total);
    shorter.RecomputeIpChecksum();
    shorter.RecomputeTransportChecksum();
    frame = shorter;
  }
  return true;
}

bool TRedirector::FollowLocalConnection(TFrameView& frame, uint8_t octet) {
  if (RedirectMode != 0 || !frame.IsTCP() || localConnections_.empty()) return false;
  const auto found = localConnections_.find(uint32_t{octet} << 16 | frame.SourcePort());
  if (found == localConnections_.end()) return false;
  const bool syn = (frame.TcpFlags() & kTcpSyn) != 0;
  if (syn || std::chrono::steady_clock::now() - found->second >= kLocalConnectionIdle) {
    localConnections_.erase(found);
    return false;
  }
  RedirectRequest(frame, octet);
  return true;
}

void TRedirector::RedirectResponse(TFrameView& frame, uint8_t octet) {
  if (RedirectMode != 1 || !frame.IsTCP() || frame.SourcePort() != kWebPort) return;
  const TRedirectEntry& entry = entries_[octet];
  if (frame.Payload().empty()) {
    if (entry.DeviceAddress == 0) return;  // no request of that device seen
    // The handshake and bare acknowledgements pass, so the connection comes up.
    frame.RecomputeTransportChecksum();
    frame.SetDestinationMac(entry.DeviceMac);
    SendRawFrame(LanSender, frame.Data(), frame.Length());
    return;
  }
  SendRedirectReset(frame);
  if (entry.DeviceAddress != 0 && StartsWithHttp(frame.Payload()))
    InjectRedirectResponse(frame, entry,
                           BuildRedirectText(LanAddressText, PageNumber() % 1000, PortalPort));
}

std::vector<uint8_t> TRedirector::BuildRedirectReset(const TFrameView& answer) const {
  if (!answer.IsTCP()) return {};
  const uint8_t* tcp = answer.Data() + answer.TransportOffset();
  std::vector<uint8_t> f(kResetFrameSize, 0);
  std::copy(InternetGatewayMac.begin(), InternetGatewayMac.end(), f.begin());
  std::copy(InternetAdapterMac.begin(), InternetAdapterMac.end(), f.begin() + 6);
  WriteWord(&f[12], kEtherTypeIPv4);
  uint8_t* ip = &f[kEthernetHeaderSize];
  ip[0] = 0x45;
  ip[1] = 0x01;
  WriteWord(ip + 2, kIpHeader + kTcpHeader);
  WriteWord(ip + 4, 0x0800);
  ip[8] = 255;
  ip[9] = kProtocolTCP;
  WriteLong(ip + 12, InternetAdapterAddress);
  WriteLong(ip + 16, answer.SourceAddress());
  uint8_t* t = ip + kIpHeader;
  WriteWord(t, answer.DestinationPort());
  WriteWord(t + 2, answer.SourcePort());
  // The server takes a reset only at the sequence number it expects next: the one its
  // answer acknowledges.
  const uint32_t sequence = ReadLong(tcp + 8);
  WriteLong(t + 4, sequence);
  WriteLong(t + 8, sequence + 1);  // ACK flag clear: not read by the server
  t[12] = 0x50;
  t[13] = kTcpRst;
  WriteWord(t + 14, ReadWord(tcp + 14));
  TFrameView reset(f.data(), f.size());
  reset.RecomputeIpChecksum();
  reset.RecomputeTransportChecksum();
  return f;
}

void TRedirector::SendRedirectReset(const TFrameView& answer) {
  std::vector<uint8_t> reset = BuildRedirectReset(answer);
  if (!reset.empty()) SendRawFrame(InternetSender, reset.data(), reset.size());
}

std::vector<uint8_t> TRedirector::BuildInjectedResponse(const TFrameView& answer,
                                                        const TMacAddress& deviceMac,
                                                        const TMacAddress& sourceMac,
                                                        const std::string& text) {
  if (!answer.IsTCP()) return {};
  const size_t headers = answer.TransportOffset() + answer.TransportHeaderLength();
  std::vector<uint8_t> f(answer.Data(), answer.Data() + headers);
  f.insert(f.end(), text.begin(), text.end());
  WriteWord(&f[kEthernetHeaderSize + 2], static_cast<uint32_t>(f.size() - kEthernetHeaderSize));
  TFrameView injected(f.data(), f.size());
  injected.SetDestinationMac(deviceMac);
  if (sourceMac != TMacAddress{}) injected.SetSourceMac(sourceMac);
  injected.RecomputeIpChecksum();
  injected.RecomputeTransportChecksum();
  return f;
}

void TRedirector::InjectRedirectResponse(const TFrameView& answer, const TRedirectEntry& entry,
                                         const std::string& text) {
  std::vector<uint8_t> f = BuildInjectedResponse(answer, entry.DeviceMac, LanAdapterMac, text);
  if (!f.empty()) SendRawFrame(LanSender, f.data(), f.size());
}

void TRedirector::RedirectLocalAnswer(const uint8_t* packet, size_t length) {
  if (RedirectMode != 0 || length < kIpHeader) return;
  std::vector<uint8_t> f(kEthernetHeaderSize + length);
  std::memcpy(f.data() + kEthernetHeaderSize, packet, length);
  WriteWord(&f[12], kEtherTypeIPv4);
  TFrameView frame(f.data(), f.size());
  if (!frame.IsTCP() || frame.SourcePort() != LocalPortalPort() ||
      (frame.DestinationAddress() & 0xFFFFFF00u) != kMadeUpNetwork)
    return;
  const TRedirectEntry& entry = entries_[frame.DestinationAddress() & 0xFF];
  if (entry.DeviceAddress == 0) return;  // no request of that device seen
  frame.SetSourcePort(kWebPort);
  frame.SetSourceAddress(entry.AskedDestination);
  frame.SetDestinationAddress(entry.DeviceAddress);
  frame.SetDestinationMac(entry.DeviceMac);
  frame.SetSourceMac(LanAdapterMac);
  SendRawFrame(LanSender, frame.Data(), frame.Length());
}

}  // namespace qw
