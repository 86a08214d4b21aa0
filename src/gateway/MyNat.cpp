#include "gateway/MyNat.h"

#include <algorithm>
#include <chrono>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/LogBursts.h"
#include "gateway/IcmpMessages.h"

namespace qw {

namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;
constexpr size_t kExpireStep = 8;  // expired elements removed per translated frame
constexpr size_t kMaxDevices = 65536;
constexpr std::chrono::seconds kBurstWindow{10};

}  // namespace

TMyNat::TMyNat(Clock& clock)
    : clock_(clock),
      bursts_(std::make_unique<TLogBursts>(kBurstWindow,
                                           [](const std::string& line) { LogQuietly(line); })) {
  std::fill(std::begin(oldest_), std::end(oldest_), kNone);
  std::fill(std::begin(newest_), std::end(newest_), kNone);
}

TMyNat::~TMyNat() = default;

TMyNat::TKey TMyNat::OutKey(uint8_t protocol, uint32_t inner, uint16_t innerPort, uint32_t remote,
                            uint16_t remotePort) {
  return {static_cast<uint64_t>(inner) << 32 | remote, static_cast<uint64_t>(protocol) << 32 |
                                                           static_cast<uint32_t>(innerPort) << 16 |
                                                           remotePort};
}

// The public address is one and the same: the key of an answer leaves it out.
TMyNat::TKey TMyNat::InKey(uint8_t protocol, uint32_t remote, uint16_t remotePort,
                           uint16_t publicPort) {
  return {remote, static_cast<uint64_t>(protocol) << 32 | static_cast<uint32_t>(publicPort) << 16 |
                      remotePort};
}

bool TMyNat::KeyPorts(const TFrameView& frame, bool incoming, uint16_t& remote, uint16_t& local) {
  if (frame.IsLaterFragment()) return false;
  if (frame.IsTCP() || frame.IsUDP()) {
    remote = incoming ? frame.SourcePort() : frame.DestinationPort();
    local = incoming ? frame.DestinationPort() : frame.SourcePort();
    return true;
  }
  if (frame.IsICMP()) {
    remote = 0;
    local = IsIcmpQuery(frame.IcmpType()) ? frame.IcmpIdentifier() : 0;
    return true;
  }
  const uint8_t protocol = frame.Protocol();
  if (protocol == kProtocolTCP || protocol == kProtocolUDP || protocol == kProtocolICMP)
    return false;  // its header was not captured whole
  remote = local = 0;
  return true;
}

uint64_t TMyNat::FragmentKey(const TFrameView& frame) {
  return static_cast<uint64_t>(frame.SourceAddress()) << 32 |
         static_cast<uint32_t>(frame.Identification()) << 8 | frame.Protocol();
}

TMyNat::TAge TMyNat::FirstAge(uint8_t protocol) {
  switch (protocol) {
    case kProtocolTCP:
      return kAgeTcpTransitory;
    case kProtocolUDP:
      return kAgeUdp;
    case kProtocolICMP:
      return kAgeIcmp;
    default:
      return kAgeOther;
  }
}

uint32_t TMyNat::Lifetime(TAge age) const {
  static constexpr uint32_t kLifetimes[kAges] = {kTcpEstablishedMs, kTcpTransitoryMs, kUdpMs,
                                                 kIcmpMs, kOtherMs};
  const uint32_t percent = std::clamp<uint32_t>(LifetimePercent, 1, 100);
  return static_cast<uint32_t>(static_cast<uint64_t>(kLifetimes[age]) * percent / 100);
}

const TMyNat::TNatTableElem* TMyNat::FindOutgoing(uint8_t protocol, uint32_t inner,
                                                  uint16_t innerPort, uint32_t remote,
                                                  uint16_t remotePort) const {
  auto it = out_.find(OutKey(protocol, inner, innerPort, remote, remotePort));
  return it == out_.end() ? nullptr : &elems_[it->second];
}

// --- age lists ------------------------------------------------------------------------------

void TMyNat::Link(uint32_t index) {
  TNatTableElem& e = elems_[index];
  e.Newer = kNone;
  e.Older = newest_[e.Age];
  if (e.Older != kNone)
    elems_[e.Older].Newer = index;
  else
    oldest_[e.Age] = index;
  newest_[e.Age] = index;
}

void TMyNat::Unlink(uint32_t index) {
  TNatTableElem& e = elems_[index];
  if (e.Older != kNone)
    elems_[e.Older].Newer = e.Newer;
  else
    oldest_[e.Age] = e.Newer;
  if (e.Newer != kNone)
    elems_[e.Newer].Older = e.Older;
  else
    newest_[e.Age] = e.Older;
  e.Older = e.Newer = kNone;
}

// Its list stays ordered by last frame: the element goes to the newest end.
void TMyNat::Touch(uint32_t index, uint32_t now) {
  TNatTableElem& e = elems_[index];
  e.LastUsed = now;
  if (newest_[e.Age] == index) return;
  Unlink(index);
  Link(index);
}

void TMyNat::SetAge(uint32_t index, TAge age) {
  if (elems_[index].Age == age) return;
  Unlink(index);
  elems_[index].Age = age;
  Link(index);
}

void TMyNat::Remove(uint32_t index) {
  TNatTableElem& e = elems_[index];
  Unlink(index);
  out_.erase(OutKey(e.Protocol, e.InnerAddress, e.InnerPort, e.RemoteAddress, e.RemotePort));
  in_.erase(InKey(e.Protocol, e.RemoteAddress, e.RemotePort, e.PublicPort));
  auto device = devices_.find(e.InnerAddress);
  if (device != devices_.end() && device->second.Elements > 0) --device->second.Elements;
  e = TNatTableElem{};
  free_.push_back(index);
}

void TMyNat::ExpireSome(uint32_t now, size_t limit) {
  for (int age = 0; age < kAges; ++age) {
    const uint32_t lifetime = Lifetime(static_cast<TAge>(age));
    for (size_t n = 0; n < limit; ++n) {
      const uint32_t index = oldest_[age];
      // Unsigned difference: right across the tick counter's wrap.
      if (index == kNone || now - elems_[index].LastUsed <= lifetime) break;
      Remove(index);
    }
  }
  ExpireFragments(now);
}

void TMyNat::Expire() {
  ExpireSome(clock_.TickCount(), elems_.size());
}

void TMyNat::ExpireFragments(uint32_t now) {
  while (!fragmentOrder_.empty() && now - fragmentOrder_.front().second > kFragmentLifeMs) {
    auto it = fragments_.find(fragmentOrder_.front().first);
    if (it != fragments_.end() && it->second.Created == fragmentOrder_.front().second)
      fragments_.erase(it);
    fragmentOrder_.pop_front();
  }
}

// --- TCP state ----------------------------------------------------------------------------

// Established once the device acknowledges what the remote side answered; closing once
// both sides sent FIN or either reset.
void TMyNat::FollowTcp(TNatTableElem& e, uint8_t flags, bool incoming) {
  if ((flags & kTcpRst) != 0) e.TcpSeen |= kSeenReset;
  if ((flags & kTcpFin) != 0) e.TcpSeen |= incoming ? kSeenFinIn : kSeenFinOut;
  if (incoming && (flags & kTcpRst) == 0) e.TcpSeen |= kSeenIn;
  if (!incoming && (e.TcpSeen & kSeenIn) != 0 && (flags & (kTcpSyn | kTcpRst)) == 0 &&
      (flags & kTcpAck) != 0)
    e.TcpSeen |= kSeenEstablished;
  const bool closing = (e.TcpSeen & kSeenReset) != 0 ||
                       (e.TcpSeen & (kSeenFinIn | kSeenFinOut)) == (kSeenFinIn | kSeenFinOut);
  const bool established = (e.TcpSeen & kSeenEstablished) != 0 && !closing;
  const uint32_t index = static_cast<uint32_t>(&e - elems_.data());
  SetAge(index, established ? kAgeTcpEstablished : kAgeTcpTransitory);
}

// --- translation --------------------------------------------------------------------------

bool TMyNat::Translate(TFrameView& frame) {
  if (!Enabled || !frame.IsIPv4()) return true;
  const uint32_t inner = frame.SourceAddress();
  uint16_t remote = 0, local = 0;
  if (!KeyPorts(frame, false, remote, local)) {
    frame.SetSourceAddress(PublicAddress);
    return true;
  }
  const uint32_t now = clock_.TickCount();
  ExpireSome(now, kExpireStep);
  const uint8_t protocol = frame.Protocol();
  uint32_t index = kNone;
  auto it = out_.find(OutKey(protocol, inner, local, frame.DestinationAddress(), remote));
  if (it != out_.end()) {
    index = it->second;
    Touch(index, now);
  } else if (!Add(frame, inner, local, remote, now, index)) {
    return false;
  }
  frame.SetSourceAddress(PublicAddress);
  if (index == kNone) return true;  // another device's exchange of a portless protocol
  TNatTableElem& e = elems_[index];
  if (e.PublicPort != e.InnerPort) {
    if (frame.IsICMP())
      frame.SetIcmpIdentifier(e.PublicPort);
    else
      frame.SetSourcePort(e.PublicPort);
  }
  if (frame.IsTCP()) FollowTcp(e, frame.TcpFlags(), false);
  return true;
}

bool TMyNat::TakeToken(TDevice& device, uint32_t now) {
  if (NewFlowsPerSecond == 0) return true;
  const uint64_t rate = std::min<uint32_t>(NewFlowsPerSecond, 1'000'000);
  const uint64_t capacity = rate * 1000;
  const uint64_t refill = static_cast<uint64_t>(now - device.LastFill) * rate;
  device.LastFill = now;
  device.Tokens = static_cast<uint32_t>(std::min<uint64_t>(capacity, device.Tokens + refill));
  if (device.Tokens < 1000) return false;
  device.Tokens -= 1000;
  return true;
}

bool TMyNat::Add(const TFrameView& frame, uint32_t inner, uint16_t innerPort, uint16_t remotePort,
                 uint32_t now, uint32_t& index) {
  const uint8_t protocol = frame.Protocol();
  const uint32_t remote = frame.DestinationAddress();
  auto found = devices_.find(inner);
  if (found == devices_.end()) {
    if (devices_.size() >= kMaxDevices)
      std::erase_if(devices_, [](const auto& d) { return d.second.Elements == 0; });
    const uint64_t full = static_cast<uint64_t>(std::min<uint32_t>(NewFlowsPerSecond, 1'000'000));
    found = devices_.emplace(inner, TDevice{0, static_cast<uint32_t>(full * 1000), now}).first;
  }
  TDevice& device = found->second;
  if (!TakeToken(device, now)) {
    Refused(false, inner, device, now);
    return false;
  }
  if (Count() >= kMaxEntries || device.Elements >= kMaxEntriesPerDevice) {
    Refused(true, inner, device, now);
    return false;
  }
  const bool portless =
      !frame.IsTCP() && !frame.IsUDP() && !(frame.IsICMP() && IsIcmpQuery(frame.IcmpType()));
  uint16_t publicPort = innerPort;
  if (portless) {
    if (in_.contains(InKey(protocol, remote, remotePort, publicPort))) return true;
  } else if (!ChoosePublicPort(protocol, remote, remotePort, innerPort, publicPort)) {
    Refused(true, inner, device, now);
    return false;
  }
  if (free_.empty()) {
    index = static_cast<uint32_t>(elems_.size());
    elems_.emplace_back();
  } else {
    index = free_.back();
    free_.pop_back();
  }
  TNatTableElem& e = elems_[index];
  e.InnerAddress = inner;
  e.RemoteAddress = remote;
  e.InnerPort = innerPort;
  e.PublicPort = publicPort;
  e.RemotePort = remotePort;
  e.Protocol = protocol;
  e.Age = FirstAge(protocol);
  e.LastUsed = now;
  Link(index);
  out_.emplace(OutKey(protocol, inner, innerPort, remote, remotePort), index);
  in_.emplace(InKey(protocol, remote, remotePort, publicPort), index);
  ++device.Elements;
  return true;
}

void TMyNat::ReservePorts(const TServerPorts& ports) {
  reservedTcp_.reset();
  reservedUdp_.reset();
  for (uint16_t port : ports.Tcp) reservedTcp_.set(port);
  for (uint16_t port : ports.Udp) reservedUdp_.set(port);
}

bool TMyNat::Reserved(uint8_t protocol, uint16_t port) const {
  if (protocol == kProtocolTCP) return reservedTcp_.test(port);
  if (protocol == kProtocolUDP) return reservedUdp_.test(port);
  return false;
}

// The LAN port while no other exchange holds it towards the same remote end and the server
// does not listen on it; else the next free one from a moving start.
bool TMyNat::ChoosePublicPort(uint8_t protocol, uint32_t remote, uint16_t remotePort,
                              uint16_t wanted, uint16_t& chosen) {
  if (!Reserved(protocol, wanted) && !in_.contains(InKey(protocol, remote, remotePort, wanted))) {
    chosen = wanted;
    return true;
  }
  for (int i = 0; i < kPortTries; ++i) {
    const uint16_t port = nextPort_;
    nextPort_ = nextPort_ == 0xFFFF ? kFirstChosenPort : static_cast<uint16_t>(nextPort_ + 1);
    if (!Reserved(protocol, port) && !in_.contains(InKey(protocol, remote, remotePort, port))) {
      chosen = port;
      return true;
    }
  }
  return false;
}

// Counted always; told to the burst log at most once a second per device, so that a flood
// costs no text per frame.
void TMyNat::Refused(bool full, uint32_t inner, TDevice& device, uint32_t now) {
  ++(full ? refusedFull_ : refusedRate_);
  if (device.Noted && now - device.LastNoted < 1000) return;
  device.Noted = true;
  device.LastNoted = now;
  const std::string address = IPToStr(inner);
  if (full)
    bursts_->Note("NAT full " + address,
                  "Gateway: the address translation table is full; new exchanges of " + address +
                      " are refused");
  else
    bursts_->Note("NAT rate " + address, "Gateway: " + address + " opens more than " +
                                             std::to_string(NewFlowsPerSecond) +
                                             " exchanges a second; the others are dropped");
}

bool TMyNat::MayOpen(uint32_t inner) {
  if (!Enabled || NewFlowsPerSecond == 0) return true;
  auto found = devices_.find(inner);
  if (found == devices_.end()) return true;
  TDevice& device = found->second;
  const uint32_t now = clock_.TickCount();
  const uint64_t rate = std::min<uint32_t>(NewFlowsPerSecond, 1'000'000);
  const uint64_t tokens = device.Tokens + static_cast<uint64_t>(now - device.LastFill) * rate;
  if (tokens >= 1000) return true;
  Refused(false, inner, device, now);
  return false;
}

bool TMyNat::TranslateBack(TFrameView& frame) {
  if (!Enabled || !frame.IsIPv4()) return false;
  const uint32_t now = clock_.TickCount();
  if (frame.IsLaterFragment()) {
    auto it = fragments_.find(FragmentKey(frame));
    if (it == fragments_.end()) return false;
    frame.SetDestinationAddress(it->second.InnerAddress);
    return true;
  }
  if (frame.IsICMP() && IsIcmpError(frame.IcmpType())) return TranslateErrorBack(frame, now);
  // Only answers come back by an element: a request from outside opened none.
  if (frame.IsICMP() && (frame.IcmpType() == kIcmpEcho || frame.IcmpType() == kIcmpTimestamp))
    return false;
  uint16_t remote = 0, local = 0;
  if (!KeyPorts(frame, true, remote, local)) return false;
  auto it = in_.find(InKey(frame.Protocol(), frame.SourceAddress(), remote, local));
  if (it == in_.end()) return false;
  const uint32_t index = it->second;
  Touch(index, now);
  TNatTableElem& e = elems_[index];
  if (frame.IsTCP()) FollowTcp(e, frame.TcpFlags(), true);
  if (frame.MoreFragments() && fragments_.size() < kMaxFragments) {
    ExpireFragments(now);
    const uint64_t key = FragmentKey(frame);
    fragments_[key] = TFragment{e.InnerAddress, now};
    fragmentOrder_.emplace_back(key, now);
  }
  if (e.PublicPort != e.InnerPort) {
    if (frame.IsICMP())
      frame.SetIcmpIdentifier(e.InnerPort);
    else
      frame.SetDestinationPort(e.InnerPort);
  }
  frame.SetDestinationAddress(e.InnerAddress);
  return true;
}

namespace {

// A word of the packet quoted in an ICMP error changes: the ICMP checksum, which covers
// it, follows.
void ChangeQuotedWord(uint8_t* icmp, uint8_t* at, uint16_t value) {
  const uint16_t old = ReadWord(at);
  if (old == value) return;
  WriteWord(at, value);
  WriteWord(icmp + 2, AdjustChecksum(ReadWord(icmp + 2), old, value));
}

// A quoted word covered by the quoted packet's checksum at sum too.
void ChangeQuotedWord(uint8_t* icmp, uint8_t* at, uint16_t value, uint8_t* sum, bool udp) {
  const uint16_t old = ReadWord(at);
  ChangeQuotedWord(icmp, at, value);
  if (!sum) return;
  uint16_t adjusted = AdjustChecksum(ReadWord(sum), old, value);
  if (udp && adjusted == 0) adjusted = 0xFFFF;
  ChangeQuotedWord(icmp, sum, adjusted);
}

}  // namespace

// The quoted packet left from the public address: it is the device's again, with its own
// address and port, every checksum on the way kept right.
bool TMyNat::TranslateErrorBack(TFrameView& frame, uint32_t now) {
  constexpr size_t kIcmpHeader = 8, kIpMin = 20;
  uint8_t* icmp = frame.Data() + frame.TransportOffset();
  const size_t available = frame.Length() - frame.TransportOffset();
  if (available < kIcmpHeader + kIpMin + 8) return false;
  uint8_t* quoted = icmp + kIcmpHeader;
  const size_t ihl = static_cast<size_t>(quoted[0] & 0x0F) * 4;
  if ((quoted[0] >> 4) != 4 || ihl < kIpMin || available < kIcmpHeader + ihl + 8) return false;
  if (ReadLong(quoted + 12) != PublicAddress) return false;
  const uint8_t protocol = quoted[9];
  uint8_t* l4 = quoted + ihl;
  const size_t l4Available = available - kIcmpHeader - ihl;
  uint16_t remotePort = 0, publicPort = 0;
  if (protocol == kProtocolTCP || protocol == kProtocolUDP) {
    publicPort = ReadWord(l4);
    remotePort = ReadWord(l4 + 2);
  } else if (protocol == kProtocolICMP) {
    if (!IsIcmpQuery(l4[0])) return false;
    publicPort = ReadWord(l4 + 4);
  }
  const uint32_t remote = ReadLong(quoted + 16);
  auto it = in_.find(InKey(protocol, remote, remotePort, publicPort));
  if (it == in_.end()) return false;
  const TNatTableElem& e = elems_[it->second];
  (void)now;  // an error does not keep an exchange alive

  // The quoted transport checksum, when quoted: TCP's at 16, UDP's at 6 (0: none).
  uint8_t* l4Sum = nullptr;
  const bool udp = protocol == kProtocolUDP;
  if (protocol == kProtocolTCP && l4Available >= 18) l4Sum = l4 + 16;
  if (udp && ReadWord(l4 + 6) != 0) l4Sum = l4 + 6;
  // Quoted source address: in the quoted IP header's sum and the pseudo-header's.
  const uint16_t highs[2] = {static_cast<uint16_t>(e.InnerAddress >> 16),
                             static_cast<uint16_t>(e.InnerAddress)};
  for (int i = 0; i < 2; ++i) {
    const uint16_t old = ReadWord(quoted + 12 + 2 * i);
    ChangeQuotedWord(icmp, quoted + 12 + 2 * i, highs[i]);
    ChangeQuotedWord(icmp, quoted + 10, AdjustChecksum(ReadWord(quoted + 10), old, highs[i]));
    if (l4Sum) {
      uint16_t adjusted = AdjustChecksum(ReadWord(l4Sum), old, highs[i]);
      if (udp && adjusted == 0) adjusted = 0xFFFF;
      ChangeQuotedWord(icmp, l4Sum, adjusted);
    }
  }
  if (protocol == kProtocolTCP || udp)
    ChangeQuotedWord(icmp, l4, e.InnerPort, l4Sum, udp);
  else if (protocol == kProtocolICMP)
    ChangeQuotedWord(icmp, l4 + 4, e.InnerPort, l4 + 2, false);
  frame.SetDestinationAddress(e.InnerAddress);
  return true;
}

}  // namespace qw
