#pragma once

#include <cstdint>
#include <vector>

#include "gateway/PacketHelpers.h"

namespace qw {

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpUnreachable = 3;
inline constexpr uint8_t kIcmpEcho = 8;
inline constexpr uint8_t kIcmpTimeExceeded = 11;
inline constexpr uint8_t kIcmpParameterProblem = 12;
inline constexpr uint8_t kIcmpTimestamp = 13;
inline constexpr uint8_t kIcmpTimestampReply = 14;
inline constexpr uint8_t kIcmpCodeFragmentationNeeded = 4;
inline constexpr uint8_t kIcmpCodeTtlExceeded = 0;

// Errors carry the offending packet's header and what follows it; queries carry an
// identifier that their answers keep.
bool IsIcmpError(uint8_t type);
bool IsIcmpQuery(uint8_t type);

// An ICMP error about the offending frame, from source (host order) to the frame's source,
// in an Ethernet frame from sourceMac to destinationMac: the offending IPv4 header and as
// much of its data as keeps the answer within 576 bytes (RFC 1812). nextHopMtu goes into
// the "fragmentation needed" word (RFC 1191). Empty when no error may be sent about it: a
// later fragment, an ICMP error, a source that is no single host.
std::vector<uint8_t> BuildIcmpError(const TFrameView& offending, uint8_t type, uint8_t code,
                                    uint16_t nextHopMtu, uint32_t source,
                                    const TMacAddress& sourceMac,
                                    const TMacAddress& destinationMac);

// No single host: 0.0.0.0/8, loopback, link-local, multicast, the limited broadcast.
bool IsUnicastHostAddress(uint32_t address);

}  // namespace qw
