#include "gateway/TlsHelloReader.h"

#include <algorithm>

#include "gateway/FilterRequest.h"

namespace qw {

namespace {

constexpr uint8_t kTcpSyn = 0x02;

uint32_t SequenceOf(const TFrameView& segment) {
  return ReadLong(segment.Data() + segment.TransportOffset() + 4);
}

}  // namespace

std::vector<TTlsHelloReader::TConnection>::iterator TTlsHelloReader::Find(
    const TFrameView& segment) {
  const uint32_t source = segment.SourceAddress();
  const uint32_t destination = segment.DestinationAddress();
  const uint16_t port = segment.SourcePort();
  return std::find_if(connections_.begin(), connections_.end(), [&](const TConnection& c) {
    return c.sourcePort == port && c.source == source && c.destination == destination;
  });
}

std::string TTlsHelloReader::ServerName(const TFrameView& segment) {
  if (!segment.IsTCP()) return {};
  const std::string_view payload = segment.Payload();
  std::string name;
  if (connections_.empty() && !payload.empty() && payload[0] != 0x16) return {};  // most data
  auto it = Find(segment);
  if (it == connections_.end()) {
    if (payload.empty() || ReadTlsServerName(payload, &name) != TTlsNameRead::kMore ||
        payload.size() >= kMaxHelloBytes)
      return name;
    if (connections_.size() >= kMaxConnections) connections_.erase(connections_.begin());
    connections_.push_back({segment.SourceAddress(),
                            segment.DestinationAddress(),
                            segment.SourcePort(),
                            SequenceOf(segment) + static_cast<uint32_t>(payload.size()),
                            std::string(payload),
                            {}});
    return {};
  }
  if (segment.TcpFlags() & kTcpSyn) {  // the port opens a new connection
    connections_.erase(it);
    return {};
  }
  if (!it->refusedName.empty()) return it->refusedName;
  // Only what follows the kept bytes in order extends them; a retransmission may overlap.
  const uint32_t skip = it->nextSequence - SequenceOf(segment);
  if (skip >= payload.size()) return {};
  const std::string_view fresh = payload.substr(skip);
  it->bytes.append(fresh);
  it->nextSequence += static_cast<uint32_t>(fresh.size());
  const TTlsNameRead read = ReadTlsServerName(it->bytes, &name);
  if (read == TTlsNameRead::kMore && it->bytes.size() < kMaxHelloBytes) return {};
  if (read != TTlsNameRead::kName) connections_.erase(it);  // none to tell, or too long
  return name;
}

void TTlsHelloReader::Decided(const TFrameView& segment, bool allowed) {
  auto it = Find(segment);
  if (it == connections_.end()) return;
  if (allowed) {
    connections_.erase(it);
  } else if (it->refusedName.empty()) {
    ReadTlsServerName(it->bytes, &it->refusedName);
    it->bytes.clear();
    it->bytes.shrink_to_fit();
  }
}

}  // namespace qw
