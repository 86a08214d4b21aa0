#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/FilterRequest.h"
#include "gateway/PacketHelpers.h"

namespace qw {

// What the per-user filter judges a connection by, read from the first bytes one device
// sends on it, across segments: the server name of a TLS ClientHello (port 443), the
// "host/path" of an HTTP request head (port 80). A ClientHello larger than a segment
// (post-quantum key shares, padding) names its server in a later one; a request head may
// be cut anywhere, between its request line and its Host line too. The bytes of a
// connection whose head is cut are kept, up to kMaxHeadBytes, until a segment following
// them in order completes the name; at most kMaxConnections connections at a time (a new
// one replaces the oldest). A head that tells nothing within the bound is given up.
//
// The segments that came before the name was complete have been forwarded, but the
// server cannot act on a head it has not whole: the filter's verdict falls on the segment
// completing the name. A connection whose name was refused keeps its name here, so that
// every later segment of it (a retransmission too) is refused as well, until a new SYN or
// the connection's place is taken.
//
// Not thread-safe: caller holds ServerLock (the LAN-side frame handler, through the
// session's filter).
class TConnectionHeadReader {
 public:
  static constexpr size_t kMaxHeadBytes = 8 * 1024;
  static constexpr size_t kMaxConnections = 16;

  // What a connection's first bytes name (ReadTlsServerName, ReadRequestUrl).
  using TReadName = THeadRead (*)(std::string_view stream, std::string* name);
  // Whether a segment starting with this byte may open a head: most segments are data,
  // told apart by their first byte without a look-up.
  using TMayOpen = bool (*)(uint8_t firstByte);

  TConnectionHeadReader(TReadName read, TMayOpen mayOpen) : read_(read), mayOpen_(mayOpen) {}
  // The readers of the filter's two protocols.
  static TConnectionHeadReader TlsHellos();
  static TConnectionHeadReader HttpRequests();

  // The name for a TCP segment the device sends: the name once the connection's head has
  // told it (in this segment, or with the ones kept before), empty otherwise (no head, or
  // more is needed). refusedBefore (may be null) tells whether the name is that of a
  // connection refused at an earlier segment.
  std::string Name(const TFrameView& segment, bool* refusedBefore = nullptr);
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
    uint16_t destinationPort = 0;
    uint32_t nextSequence = 0;  // of the byte after those kept
    std::string bytes;          // the connection's first bytes, in order
    std::string refusedName;    // set once the filter refused it
  };

  std::vector<TConnection>::iterator Find(const TFrameView& segment);
  std::string FirstSegment(const TFrameView& segment);

  TReadName read_;
  TMayOpen mayOpen_;
  std::vector<TConnection> connections_;  // oldest first
};

}  // namespace qw
