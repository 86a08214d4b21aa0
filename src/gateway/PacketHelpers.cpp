#include "gateway/PacketHelpers.h"

#include <algorithm>
#include <cstring>

#include "CommonQuaywise/ErrorLog.h"
#include "platform/AsciiText.h"
#include "platform/NetworkInfo.h"

namespace qw {
namespace {

constexpr size_t kIpMinHeader = 20;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kIcmpHeader = 8;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint8_t kTcpOptionEnd = 0;
constexpr uint8_t kTcpOptionNop = 1;
constexpr uint8_t kTcpOptionMss = 2;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint16_t kFragmentOffsetMask = 0x1FFF;

}  // namespace

uint32_t OnesComplementSum(const uint8_t* data, size_t length, uint32_t sum) {
  uint64_t total = sum;
  size_t i = 0;
  for (; i + 1 < length; i += 2) total += ReadWord(data + i);
  if (i < length) total += static_cast<uint32_t>(data[i]) << 8;
  while (total >> 32) total = (total & 0xFFFFFFFFu) + (total >> 32);
  return static_cast<uint32_t>(total);
}

uint16_t FinishChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t AdjustChecksum(uint16_t checksum, uint16_t oldWord, uint16_t newWord) {
  uint32_t sum = static_cast<uint16_t>(~checksum);
  sum += static_cast<uint16_t>(~oldWord);
  sum += newWord;
  return FinishChecksum(sum);
}

TFrameView::TFrameView(uint8_t* data, size_t capturedLength)
    : data_(data), length_(data ? capturedLength : 0) {
  if (length_ < kEthernetHeaderSize + kIpMinHeader) return;
  if (ReadWord(data_ + 12) != kEtherTypeIPv4) return;
  const uint8_t* ip = data_ + kEthernetHeaderSize;
  if ((ip[0] >> 4) != 4) return;
  const size_t headerLength = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t totalLength = ReadWord(ip + 2);
  if (headerLength < kIpMinHeader || kEthernetHeaderSize + headerLength > length_ ||
      totalLength < headerLength)
    return;
  ipHeaderLength_ = headerLength;
  ipEnd_ = std::min(length_, kEthernetHeaderSize + totalLength);
  if (IsLaterFragment()) return;
  const size_t l4 = kEthernetHeaderSize + headerLength;
  const uint8_t protocol = ip[9];
  size_t l4Length = 0;
  if (protocol == kProtocolTCP && l4 + kTcpMinHeader <= ipEnd_) {
    l4Length = static_cast<size_t>(data_[l4 + 12] >> 4) * 4;
    if (l4Length < kTcpMinHeader || l4 + l4Length > ipEnd_) return;
  } else if (protocol == kProtocolUDP && l4 + kUdpHeader <= ipEnd_) {
    l4Length = kUdpHeader;
  } else if (protocol == kProtocolICMP && l4 + kIcmpHeader <= ipEnd_) {
    l4Length = kIcmpHeader;
  } else {
    return;
  }
  l4_ = l4;
  l4HeaderLength_ = l4Length;
  l4Kind_ = protocol;
}

uint16_t TFrameView::Word(size_t offset) const {
  return ReadWord(data_ + offset);
}

void TFrameView::SetWord(size_t offset, uint16_t value) {
  WriteWord(data_ + offset, value);
}

TMacAddress TFrameView::DestinationMac() const {
  TMacAddress mac{};
  if (IsEthernet()) std::memcpy(mac.data(), data_, 6);
  return mac;
}

TMacAddress TFrameView::SourceMac() const {
  TMacAddress mac{};
  if (IsEthernet()) std::memcpy(mac.data(), data_ + 6, 6);
  return mac;
}

void TFrameView::SetDestinationMac(const TMacAddress& mac) {
  if (IsEthernet()) std::memcpy(data_, mac.data(), 6);
}

void TFrameView::SetSourceMac(const TMacAddress& mac) {
  if (IsEthernet()) std::memcpy(data_ + 6, mac.data(), 6);
}

uint16_t TFrameView::TotalLength() const {
  return IsIPv4() ? Word(kEthernetHeaderSize + 2) : 0;
}
uint8_t TFrameView::Protocol() const {
  return IsIPv4() ? data_[kEthernetHeaderSize + 9] : 0;
}
uint16_t TFrameView::Identification() const {
  return IsIPv4() ? Word(kEthernetHeaderSize + 4) : 0;
}
uint32_t TFrameView::SourceAddress() const {
  return IsIPv4() ? ReadLong(data_ + kEthernetHeaderSize + 12) : 0;
}
uint32_t TFrameView::DestinationAddress() const {
  return IsIPv4() ? ReadLong(data_ + kEthernetHeaderSize + 16) : 0;
}
bool TFrameView::IsLaterFragment() const {
  return IsIPv4() && (Word(kEthernetHeaderSize + 6) & kFragmentOffsetMask) != 0;
}
bool TFrameView::MoreFragments() const {
  return IsIPv4() && (Word(kEthernetHeaderSize + 6) & kMoreFragments) != 0;
}

uint16_t TFrameView::SourcePort() const {
  return IsTCP() || IsUDP() ? Word(l4_) : 0;
}
uint16_t TFrameView::DestinationPort() const {
  return IsTCP() || IsUDP() ? Word(l4_ + 2) : 0;
}
uint8_t TFrameView::TcpFlags() const {
  return IsTCP() ? data_[l4_ + 13] : 0;
}
uint16_t TFrameView::IcmpSequence() const {
  return IsICMP() ? Word(l4_ + 6) : 0;
}

uint8_t TFrameView::IcmpType() const {
  return IsICMP() ? data_[l4_] : 0;
}
uint8_t TFrameView::IcmpCode() const {
  return IsICMP() ? data_[l4_ + 1] : 0;
}
uint16_t TFrameView::IcmpIdentifier() const {
  return IsICMP() ? Word(l4_ + 4) : 0;
}
uint8_t TFrameView::Ttl() const {
  return IsIPv4() ? data_[kEthernetHeaderSize + 8] : 0;
}
bool TFrameView::DontFragment() const {
  return IsIPv4() && (Word(kEthernetHeaderSize + 6) & kDontFragment) != 0;
}

std::string_view TFrameView::Payload() const {
  if (!IsTCP() && !IsUDP()) return {};
  size_t start = l4_ + l4HeaderLength_;
  size_t end = ipEnd_;
  if (IsUDP()) {
    const size_t udpLength = Word(l4_ + 4);
    if (udpLength < kUdpHeader) return {};
    end = std::min(end, l4_ + udpLength);
  }
  if (end <= start) return {};
  return {reinterpret_cast<const char*>(data_ + start), end - start};
}

size_t TFrameView::TransportChecksumOffset() const {
  if (IsTCP()) return l4_ + 16;
  if (IsUDP() && Word(l4_ + 6) != 0) return l4_ + 6;  // 0: sent without checksum
  return 0;
}

void TFrameView::ChangeAddress(size_t offset, uint32_t address) {
  const size_t at = kEthernetHeaderSize + offset;
  const uint16_t oldHigh = Word(at), oldLow = Word(at + 2);
  const uint16_t newHigh = static_cast<uint16_t>(address >> 16);
  const uint16_t newLow = static_cast<uint16_t>(address);
  SetWord(at, newHigh);
  SetWord(at + 2, newLow);
  const size_t ipSum = kEthernetHeaderSize + 10;
  SetWord(ipSum, AdjustChecksum(AdjustChecksum(Word(ipSum), oldHigh, newHigh), oldLow, newLow));
  // The address is part of the TCP and UDP pseudo-header.
  if (const size_t l4Sum = TransportChecksumOffset()) {
    uint16_t sum = AdjustChecksum(AdjustChecksum(Word(l4Sum), oldHigh, newHigh), oldLow, newLow);
    if (IsUDP() && sum == 0) sum = 0xFFFF;  // RFC 768: 0 would mean "no checksum"
    SetWord(l4Sum, sum);
  }
}

void TFrameView::SetSourceAddress(uint32_t address) {
  if (IsIPv4()) ChangeAddress(12, address);
}

void TFrameView::SetDestinationAddress(uint32_t address) {
  if (IsIPv4()) ChangeAddress(16, address);
}

// A word of the transport header; its checksum (TCP, UDP with one, ICMP) follows.
void TFrameView::ChangeTransportWord(size_t offset, uint16_t value) {
  const uint16_t old = Word(offset);
  if (old == value) return;
  SetWord(offset, value);
  size_t sumAt = TransportChecksumOffset();
  if (IsICMP()) sumAt = l4_ + 2;
  if (sumAt == 0) return;
  uint16_t sum = AdjustChecksum(Word(sumAt), old, value);
  if (IsUDP() && sum == 0) sum = 0xFFFF;
  SetWord(sumAt, sum);
}

void TFrameView::SetSourcePort(uint16_t port) {
  if (IsTCP() || IsUDP()) ChangeTransportWord(l4_, port);
}

void TFrameView::SetDestinationPort(uint16_t port) {
  if (IsTCP() || IsUDP()) ChangeTransportWord(l4_ + 2, port);
}

void TFrameView::SetIcmpIdentifier(uint16_t identifier) {
  if (IsICMP()) ChangeTransportWord(l4_ + 4, identifier);
}

void TFrameView::DecrementTtl() {
  if (!IsIPv4()) return;
  const size_t at = kEthernetHeaderSize + 8;  // TTL and protocol share a word
  const uint16_t old = Word(at);
  if ((old >> 8) == 0) return;
  const uint16_t value = static_cast<uint16_t>(old - 0x100);
  SetWord(at, value);
  SetWord(kEthernetHeaderSize + 10, AdjustChecksum(Word(kEthernetHeaderSize + 10), old, value));
}

bool TFrameView::ClampTcpMss(uint16_t mss) {
  if (!IsTCP() || (TcpFlags() & kTcpSyn) == 0) return false;
  size_t at = l4_ + kTcpMinHeader;
  const size_t end = l4_ + l4HeaderLength_;
  while (at < end) {
    const uint8_t kind = data_[at];
    if (kind == kTcpOptionEnd) return false;
    if (kind == kTcpOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= end || data_[at + 1] < 2 || at + data_[at + 1] > end) return false;
    if (kind == kTcpOptionMss && data_[at + 1] == 4) {
      // Options are word-aligned only by custom: the value may straddle two words.
      if (ReadWord(data_ + at + 2) <= mss) return false;
      const size_t word = (at + 2 - l4_) % 2 == 0 ? at + 2 : at + 1;
      if (word == at + 2) {
        ChangeTransportWord(word, mss);
      } else {
        ChangeTransportWord(at + 1, static_cast<uint16_t>(data_[at + 1] << 8 | mss >> 8));
        ChangeTransportWord(at + 3, static_cast<uint16_t>((mss & 0xFF) << 8 | data_[at + 4]));
      }
      return true;
    }
    at += data_[at + 1];
  }
  return false;
}

void TFrameView::RecomputeIpChecksum() {
  if (!IsIPv4()) return;
  const size_t ip = kEthernetHeaderSize;
  SetWord(ip + 10, 0);
  SetWord(ip + 10, FinishChecksum(OnesComplementSum(data_ + ip, ipHeaderLength_)));
}

bool TFrameView::RecomputeTransportChecksum() {
  if ((!IsTCP() && !IsUDP()) || MoreFragments()) return false;
  const size_t ip = kEthernetHeaderSize;
  size_t segmentLength = TotalLength() - ipHeaderLength_;
  if (IsUDP()) {
    if (Word(l4_ + 4) < kUdpHeader || Word(l4_ + 4) > segmentLength) return false;
    segmentLength = Word(l4_ + 4);
  }
  if (l4_ + segmentLength > ipEnd_) return false;  // cut short: the sum cannot be known
  const size_t at = IsTCP() ? l4_ + 16 : l4_ + 6;
  SetWord(at, 0);
  uint32_t sum = OnesComplementSum(data_ + ip + 12, 8);  // source and destination
  sum += Protocol();
  sum += static_cast<uint32_t>(segmentLength);
  sum = OnesComplementSum(data_ + l4_, segmentLength, sum);
  uint16_t checksum = FinishChecksum(sum);
  if (IsUDP() && checksum == 0) checksum = 0xFFFF;
  SetWord(at, checksum);
  return true;
}

std::string IPToStr(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

uint32_t StrToIP(std::string_view text) {
  if (text.empty()) return 0;
  uint32_t value = 0;
  size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (i >= text.size()) {
      value <<= 8 * (4 - group);  // missing groups count 0
      return value;
    }
    uint32_t part = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      if (++digits > 3 || part > 255)
        throw EConvertError("'" + std::string(text) + "' is not a valid IP address");
    }
    if (digits == 0) throw EConvertError("'" + std::string(text) + "' is not a valid IP address");
    value = value << 8 | part;
    ++i;  // the character that ended the group
  }
  return value;
}

std::string MacToStr(const TMacAddress& mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < 6; ++i) {
    if (i == 3) text += '-';
    text += kHex[mac[i] >> 4];
    text += kHex[mac[i] & 0x0F];
  }
  return text;
}

TMacAddress StrToMac(std::string_view text) {
  TMacAddress mac{};
  size_t i = 0;
  for (size_t b = 0; b < 6; ++b) {
    int hi = i < text.size() ? ascii::HexDigitValue(text[i]) : -1;
    int lo = i + 1 < text.size() ? ascii::HexDigitValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0)
      throw EConvertError("'" + std::string(text) + "' is not a valid MAC address");
    mac[b] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
    while (i < text.size() && (text[i] == '-' || text[i] == ':')) ++i;
  }
  return mac;
}

void ParseIPOctets(std::string_view text, uint8_t& fourth, uint8_t& third) {
  fourth = third = 0;
  text = ascii::Trim(text);
  const size_t last = text.rfind('.');
  if (last == std::string_view::npos) return;
  const size_t before = text.rfind('.', last == 0 ? 0 : last - 1);
  if (before == std::string_view::npos || before >= last) return;
  auto four = ascii::ParseInt32(text.substr(last + 1));
  auto three = ascii::ParseInt32(text.substr(before + 1, last - before - 1));
  if (!four || !three || *four < 0 || *four > 255 || *three < 0 || *three > 255) return;
  fourth = static_cast<uint8_t>(*four);
  third = static_cast<uint8_t>(*three);
}

void SendRawFrame(TFrameSender* sender, const uint8_t* frame, size_t length) {
  if (sender) sender->SendRawFrame(frame, length);
}

namespace {

// The options a later fragment carries: those whose type has the copied flag (RFC 791),
// padded to whole words with end-of-options. False when the options do not parse.
bool CopiedOptions(const uint8_t* options, size_t length, std::vector<uint8_t>& copied) {
  constexpr uint8_t kCopied = 0x80;
  copied.clear();
  size_t at = 0;
  while (at < length) {
    const uint8_t type = options[at];
    if (type == kTcpOptionEnd) break;  // the IPv4 options share their two one-byte kinds
    if (type == kTcpOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= length || options[at + 1] < 2 || at + options[at + 1] > length) return false;
    if ((type & kCopied) != 0)
      copied.insert(copied.end(), options + at, options + at + options[at + 1]);
    at += options[at + 1];
  }
  while (copied.size() % 4 != 0) copied.push_back(kTcpOptionEnd);
  return true;
}

}  // namespace

TFragmentingSender::TFragmentingSender(TFrameSender* next, uint32_t mtu) : next_(next) {
  SetMtu(mtu);
}

void TFragmentingSender::SendRawFrame(const uint8_t* frame, size_t length) {
  // Most frames fit: one comparison, and only an IPv4 packet is ever cut.
  if (length > kEthernetHeaderSize + mtu_ && length >= kEthernetHeaderSize + kIpMinHeader &&
      ReadWord(frame + 12) == kEtherTypeIPv4 && (frame[kEthernetHeaderSize] >> 4) == 4 &&
      ReadWord(frame + kEthernetHeaderSize + 2) > mtu_) {
    SendFragments(frame, length);
    return;
  }
  qw::SendRawFrame(next_, frame, length);
}

void TFragmentingSender::SendFragments(const uint8_t* frame, size_t length) {
  const uint8_t* ip = frame + kEthernetHeaderSize;
  const size_t headerLength = static_cast<size_t>(ip[0] & 0x0F) * 4;
  const size_t total = ReadWord(ip + 2);
  const uint16_t flags = ReadWord(ip + 6);
  if (headerLength < kIpMinHeader || total < headerLength || kEthernetHeaderSize + total > length ||
      (flags & kDontFragment) != 0)
    return;
  if (!CopiedOptions(ip + kIpMinHeader, headerLength - kIpMinHeader, laterOptions_)) return;
  const size_t laterHeader = kIpMinHeader + laterOptions_.size();
  if (mtu_ < std::max(headerLength, laterHeader) + 8) return;  // no room for data
  const size_t firstOffset = static_cast<size_t>(flags & kFragmentOffsetMask) * 8;
  if (firstOffset + total - headerLength > 0xFFFF) return;  // beyond any packet's end
  const bool lastMore = (flags & kMoreFragments) != 0;
  size_t at = headerLength;  // the next data byte of the packet
  while (at < total) {
    const bool first = at == headerLength;
    const size_t header = first ? headerLength : laterHeader;
    const size_t room = (mtu_ - header) & ~size_t{7};
    const size_t take = std::min(room, total - at);
    const bool last = at + take == total;
    piece_.assign(frame, ip + kIpMinHeader);
    if (first) {
      piece_.insert(piece_.end(), ip + kIpMinHeader, ip + headerLength);
    } else {
      piece_.insert(piece_.end(), laterOptions_.begin(), laterOptions_.end());
    }
    uint8_t* out = piece_.data() + kEthernetHeaderSize;
    out[0] = static_cast<uint8_t>(0x40 | header / 4);
    WriteWord(out + 2, static_cast<uint16_t>(header + take));
    const size_t offset = firstOffset + at - headerLength;
    WriteWord(out + 6,
              static_cast<uint16_t>(offset / 8 | (last && !lastMore ? 0 : kMoreFragments)));
    WriteWord(out + 10, 0);
    WriteWord(out + 10, FinishChecksum(OnesComplementSum(out, header)));
    piece_.insert(piece_.end(), ip + at, ip + at + take);
    qw::SendRawFrame(next_, piece_.data(), piece_.size());
    at += take;
  }
}

bool ArpLookup(uint32_t address, TMacAddress& mac, int waitMs) {
  if (address == 0) return false;
  auto found = ResolveNeighbourMac(address, waitMs);
  if (!found) return false;
  mac = *found;
  return true;
}

}  // namespace qw
