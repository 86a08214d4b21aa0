#include "gateway/ConnectionHeadReader.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTlsHandshake = 0x16;

uint32_t SequenceOf(const TFrameView& segment) {
  return ReadLong(segment.Data() + segment.TransportOffset() + 4);
}

}  // namespace

TConnectionHeadReader TConnectionHeadReader::TlsHellos() {
  return TConnectionHeadReader(ReadTlsServerName,
                               [](uint8_t first) { return first == kTlsHandshake; });
}

TConnectionHeadReader TConnectionHeadReader::HttpRequests() {
  // A request line begins with its method token, upper-case letters.
  return TConnectionHeadReader(
      ReadRequestUrl, [](uint8_t first) { return ascii::IsUpper(static_cast<char>(first)); });
}

std::vector<TConnectionHeadReader::TConnection>::iterator TConnectionHeadReader::Find(
    const TFrameView& segment) {
  const uint32_t source = segment.SourceAddress();
  const uint32_t destination = segment.DestinationAddress();
  const uint16_t port = segment.SourcePort();
  const uint16_t destinationPort = segment.DestinationPort();
  return std::find_if(connections_.begin(), connections_.end(), [&](const TConnection& c) {
    return c.sourcePort == port && c.source == source && c.destination == destination &&
           c.destinationPort == destinationPort;
  });
}

// A segment of no connection kept: its name when it holds the whole head, kept when it
// begins one that needs more.
std::string TConnectionHeadReader::FirstSegment(const TFrameView& segment) {
  const std::string_view payload = segment.Payload();
  std::string name;
  if (payload.empty() || read_(payload, &name) != THeadRead::kMore ||
      payload.size() >= kMaxHeadBytes)
    return name;
  if (connections_.size() >= kMaxConnections) connections_.erase(connections_.begin());
  connections_.push_back({segment.SourceAddress(),
                          segment.DestinationAddress(),
                          segment.SourcePort(),
                          segment.DestinationPort(),
                          SequenceOf(segment) + static_cast<uint32_t>(payload.size()),
                          std::string(payload),
                          {}});
  return {};
}

std::string TConnectionHeadReader::Name(const TFrameView& segment, bool* refusedBefore) {
  if (refusedBefore) *refusedBefore = false;
  if (!segment.IsTCP()) return {};
  const std::string_view payload = segment.Payload();
  if (connections_.empty() && !payload.empty() && !mayOpen_(static_cast<uint8_t>(payload[0])))
    return {};  // most data
  auto it = Find(segment);
  if (it == connections_.end()) {
    if (!payload.empty() && !mayOpen_(static_cast<uint8_t>(payload[0]))) return {};
    return FirstSegment(segment);
  }
  if (segment.TcpFlags() & kTcpSyn) {  // the port opens a new connection
    connections_.erase(it);
    return {};
  }
  if (!it->refusedName.empty()) {
    if (refusedBefore) *refusedBefore = true;
    return it->refusedName;
  }
  // Only what follows the kept bytes in order extends them; a retransmission may overlap.
  const uint32_t skip = it->nextSequence - SequenceOf(segment);
  if (skip >= payload.size()) return {};
  const std::string_view fresh = payload.substr(skip);
  it->bytes.append(fresh);
  it->nextSequence += static_cast<uint32_t>(fresh.size());
  std::string name;
  const THeadRead read = read_(it->bytes, &name);
  if (read == THeadRead::kMore && it->bytes.size() < kMaxHeadBytes) return {};
  if (read != THeadRead::kName) connections_.erase(it);  // none to tell, or too long
  return name;
}

void TConnectionHeadReader::Decided(const TFrameView& segment, bool allowed) {
  auto it = Find(segment);
  if (it == connections_.end()) return;
  if (allowed) {
    connections_.erase(it);
  } else if (it->refusedName.empty()) {
    read_(it->bytes, &it->refusedName);
    it->bytes.clear();
    it->bytes.shrink_to_fit();
  }
}

}  // namespace qw
