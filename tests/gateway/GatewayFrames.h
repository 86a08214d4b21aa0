#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/PacketHelpers.h"
#include "platform/DateTime.h"

// Frames built for the gateway tests, and a checksum check written apart from the code
// under test: a packet is right when the one's-complement sum over what its checksum
// covers, checksum included, is 0xFFFF.
namespace qw::test {

inline constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

// An adapter of a test: keeps every frame sent through it.
class RecordingSender : public TFrameSender {
 public:
  void SendRawFrame(const uint8_t* frame, size_t length) override {
    sent.emplace_back(frame, frame + length);
  }
  std::vector<std::vector<uint8_t>> sent;
};

inline uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

struct FrameSpec {
  uint8_t protocol = kTcp;
  uint32_t source = Ip(192, 168, 1, 10);
  uint32_t destination = Ip(93, 184, 216, 34);
  uint16_t sourcePort = 40000;
  uint16_t destinationPort = 80;
  std::string payload;
  int ipOptionWords = 0;  // IPv4 options, 4 bytes each (IHL = 5 + this)
  int tcpOptionWords = 0;
  uint16_t identification = 0x1234;
  uint16_t fragment = 0;  // flags and offset word
  bool udpChecksum = true;
  uint16_t icmpSequence = 7;
};

inline void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  Put16(f, at, v >> 16);
  Put16(f, at + 2, v & 0xFFFF);
}
inline uint16_t Get16(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}
inline uint32_t Get32(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint32_t>(Get16(f, at)) << 16 | Get16(f, at + 2);
}

// Sum of 16-bit big-endian words, folded at the end.
inline uint16_t ReferenceSum(const std::vector<uint8_t>& bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t word = static_cast<uint32_t>(bytes[i]) << 8;
    if (i + 1 < bytes.size()) word |= bytes[i + 1];
    sum += word;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

inline size_t IpHeaderLength(const std::vector<uint8_t>& f) {
  return (f[14] & 0x0F) * 4u;
}

inline std::vector<uint8_t> PseudoHeaderAndSegment(const std::vector<uint8_t>& f) {
  const size_t ihl = IpHeaderLength(f);
  const size_t segment = Get16(f, 16) - ihl;
  std::vector<uint8_t> bytes(f.begin() + 26, f.begin() + 34);  // source, destination
  bytes.push_back(0);
  bytes.push_back(f[23]);
  bytes.push_back(static_cast<uint8_t>(segment >> 8));
  bytes.push_back(static_cast<uint8_t>(segment));
  bytes.insert(bytes.end(), f.begin() + 14 + ihl, f.begin() + 14 + ihl + segment);
  return bytes;
}

inline bool IpChecksumValid(const std::vector<uint8_t>& f) {
  return ReferenceSum({f.begin() + 14, f.begin() + 14 + IpHeaderLength(f)}) == 0xFFFF;
}

// TCP and UDP over the pseudo-header, ICMP over its message; UDP without checksum is right.
inline bool TransportChecksumValid(const std::vector<uint8_t>& f) {
  const size_t l4 = 14 + IpHeaderLength(f);
  if (f[23] == kUdp && Get16(f, l4 + 6) == 0) return true;
  if (f[23] == kIcmp)
    return ReferenceSum({f.begin() + l4, f.begin() + 14 + Get16(f, 16)}) == 0xFFFF;
  return ReferenceSum(PseudoHeaderAndSegment(f)) == 0xFFFF;
}

inline std::vector<uint8_t> BuildFrame(const FrameSpec& s) {
  const size_t ihl = 20 + 4 * static_cast<size_t>(s.ipOptionWords);
  size_t l4Header = s.protocol == kTcp ? 20 + 4 * static_cast<size_t>(s.tcpOptionWords) : 8;
  if (s.protocol != kTcp && s.protocol != kUdp && s.protocol != kIcmp) l4Header = 0;
  const size_t total = ihl + l4Header + s.payload.size();
  std::vector<uint8_t> f(14 + total, 0);
  for (int i = 0; i < 6; ++i)
    f[i] = static_cast<uint8_t>(0x02 + i), f[6 + i] = static_cast<uint8_t>(0x12 + i);
  Put16(f, 12, 0x0800);
  f[14] = static_cast<uint8_t>(0x40 | (ihl / 4));
  Put16(f, 16, static_cast<uint32_t>(total));
  Put16(f, 18, s.identification);
  Put16(f, 20, s.fragment);
  f[22] = 64;
  f[23] = s.protocol;
  Put32(f, 26, s.source);
  Put32(f, 30, s.destination);
  for (size_t i = 20; i < ihl; ++i) f[14 + i] = 1;  // NOP options
  const size_t l4 = 14 + ihl;
  std::copy(s.payload.begin(), s.payload.end(), f.begin() + static_cast<long>(l4 + l4Header));
  if (s.protocol == kTcp) {
    Put16(f, l4, s.sourcePort);
    Put16(f, l4 + 2, s.destinationPort);
    Put32(f, l4 + 4, 1000);
    f[l4 + 12] = static_cast<uint8_t>((l4Header / 4) << 4);
    f[l4 + 13] = 0x18;
    Put16(f, l4 + 14, 65535);
    for (size_t i = 20; i < l4Header; ++i) f[l4 + i] = 1;
    Put16(f, l4 + 16, static_cast<uint16_t>(~ReferenceSum(PseudoHeaderAndSegment(f))));
  } else if (s.protocol == kUdp) {
    Put16(f, l4, s.sourcePort);
    Put16(f, l4 + 2, s.destinationPort);
    Put16(f, l4 + 4, static_cast<uint32_t>(8 + s.payload.size()));
    if (s.udpChecksum) {
      uint16_t sum = static_cast<uint16_t>(~ReferenceSum(PseudoHeaderAndSegment(f)));
      Put16(f, l4 + 6, sum == 0 ? 0xFFFF : sum);
    }
  } else if (s.protocol == kIcmp) {
    f[l4] = 8;
    Put16(f, l4 + 4, 0x4242);
    Put16(f, l4 + 6, s.icmpSequence);
    Put16(f, l4 + 2, static_cast<uint16_t>(~ReferenceSum({f.begin() + l4, f.end()})));
  }
  Put16(f, 24, static_cast<uint16_t>(~ReferenceSum({f.begin() + 14, f.begin() + 14 + ihl})));
  return f;
}

// A clock the test moves by hand.
class ManualClock : public Clock {
 public:
  TDateTime Now() override { return now; }
  uint32_t TickCount() override { return tick; }
  void Advance(uint32_t ms) {
    tick += ms;
    now += ms / kMillisecondsPerDay;
  }
  TDateTime now = 46000.5;
  uint32_t tick = 1000;
};

}  // namespace qw::test
