#include "gateway/IcmpMessages.h"

#include <algorithm>

namespace qw {

namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kIcmpHeader = 8;
constexpr size_t kMaxErrorPacket = 576;
constexpr uint8_t kErrorTtl = 64;

}  // namespace

bool IsIcmpError(uint8_t type) {
  return type == kIcmpUnreachable || type == kIcmpTimeExceeded || type == kIcmpParameterProblem ||
         type == 4 /* source quench */ || type == 5 /* redirect */;
}

bool IsIcmpQuery(uint8_t type) {
  return type == kIcmpEcho || type == kIcmpEchoReply || type == kIcmpTimestamp ||
         type == kIcmpTimestampReply;
}

bool IsUnicastHostAddress(uint32_t address) {
  const uint32_t first = address >> 24;
  if (first == 0 || first == 127 || first >= 224) return false;  // multicast, reserved
  return (address & 0xFFFF0000u) != 0xA9FE0000u;                 // 169.254/16
}

std::vector<uint8_t> BuildIcmpError(const TFrameView& offending, uint8_t type, uint8_t code,
                                    uint16_t nextHopMtu, uint32_t source,
                                    const TMacAddress& sourceMac,
                                    const TMacAddress& destinationMac) {
  if (!offending.IsIPv4() || offending.IsLaterFragment()) return {};
  if (offending.Protocol() == kProtocolICMP &&
      (!offending.IsICMP() || !IsIcmpQuery(offending.IcmpType())))
    return {};
  const uint32_t destination = offending.SourceAddress();
  if (!IsUnicastHostAddress(destination)) return {};
  const size_t quoted =
      std::min(offending.IpCapturedLength(), kMaxErrorPacket - kIpHeader - kIcmpHeader);
  std::vector<uint8_t> f(kEthernetHeaderSize + kIpHeader + kIcmpHeader + quoted, 0);
  std::copy(destinationMac.begin(), destinationMac.end(), f.begin());
  std::copy(sourceMac.begin(), sourceMac.end(), f.begin() + 6);
  WriteWord(&f[12], kEtherTypeIPv4);
  uint8_t* ip = &f[kEthernetHeaderSize];
  ip[0] = 0x45;
  ip[1] = 0xC0;  // internetwork control, as routers send their errors
  WriteWord(ip + 2, static_cast<uint16_t>(kIpHeader + kIcmpHeader + quoted));
  ip[8] = kErrorTtl;
  ip[9] = kProtocolICMP;
  WriteLong(ip + 12, source);
  WriteLong(ip + 16, destination);
  WriteWord(ip + 10, FinishChecksum(OnesComplementSum(ip, kIpHeader)));
  uint8_t* icmp = ip + kIpHeader;
  icmp[0] = type;
  icmp[1] = code;
  if (type == kIcmpUnreachable && code == kIcmpCodeFragmentationNeeded)
    WriteWord(icmp + 6, nextHopMtu);
  std::copy_n(offending.Data() + offending.IpOffset(), quoted, icmp + kIcmpHeader);
  WriteWord(icmp + 2, FinishChecksum(OnesComplementSum(icmp, kIcmpHeader + quoted)));
  return f;
}

}  // namespace qw
