#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/PacketHelpers.h"

namespace qw {

// The server names of the TLS ClientHellos one device sends on TCP 443, read across
// segments: a ClientHello larger than a segment (post-quantum key shares, padding) names
// its server in a later one. The first bytes of a connection whose ClientHello is cut are
// kept, up to kMaxHelloBytes, until a segment following them in order completes the name;
// at most kMaxConnections connections at a time (a new one replaces the oldest).
//
// The segments that came before the name was complete have been forwarded, but the
// server cannot answer a ClientHello it has not whole: the filter's verdict falls on the
// segment completing the name. A connection whose name was refused keeps its name here, so
// that every later segment of it (a retransmission too) is refused as well, until a new
// SYN or the connection's place is taken.
//
// Not thread-safe: caller holds ServerLock (the LAN-side frame handler, through the
// session's filter).
class TTlsHelloReader {
 public:
  static constexpr size_t kMaxHelloBytes = 8 * 1024;
  static constexpr size_t kMaxConnections = 16;

  // The server name for a TCP segment the device sends to port 443: the name once the
  // connection's ClientHello has told it (in this segment, or with the ones kept before),
  // empty otherwise (no ClientHello, or more is needed).
  std::string ServerName(const TFrameView& segment);
  // The filter refused the name just returned for this segment's connection: its later
  // segments get the same name. Otherwise the connection is forgotten.
  void Decided(const TFrameView& segment, bool allowed);
  void Clear() { connections_.clear(); }
  size_t Connections() const { return connections_.size(); }

 private:
  struct TConnection {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint16_t sourcePort = 0;
    uint32_t nextSequence = 0;  // of the byte after those kept
    std::string bytes;          // the connection's first bytes, in order
    std::string refusedName;    // set once the filter refused it
  };

  std::vector<TConnection>::iterator Find(const TFrameView& segment);

  std::vector<TConnection> connections_;  // oldest first
};

}  // namespace qw
