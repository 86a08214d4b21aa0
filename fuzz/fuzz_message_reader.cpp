// Feeds the 9393 frame reader bytes split across peers and reads, and every body it
// delivers to the message list. The first byte picks the mode:
// - even: arbitrary bytes, arbitrary cuts, peers dropped at random. Checks: no crash,
//   pending and held data stay within their bounds, delivered bodies are within the frame
//   limit and never hold a whole frame header.
// - odd: valid frames of up to six peers, interleaved and cut at random points. Checks:
//   every peer's bodies arrive complete and in order, nothing is left over.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/MessagePartsReader.h"
#include "FuzzCheck.h"

namespace {

using qw::TEnStringList;
using qw::TMessagePartsReader;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Every accessor on every name the body holds, and the text round trip.
void ExerciseList(const std::string& body) {
  TEnStringList list(body);
  for (int i = 0; i < list.Count(); ++i) {
    std::string name = list.Names(i);
    (void)list.IntValue(name, true, 0);
    (void)list.StringValue(name, true, "");
    (void)list.BooleanValue(name, true, false);
    CHECK(TEnStringList::DataFieldExists(body, name) || list[i].find('=') == std::string::npos);
  }
  std::vector<std::string> lines = list.Lines();
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // a trailing break adds none
  CHECK(TEnStringList(list.Text()).Lines() == lines);
}

void CheckBounds(const TMessagePartsReader& reader, size_t peers) {
  // The message and byte bounds hold per peer, and over all peers.
  CHECK(reader.Pending().size() <= peers * TMessagePartsReader::kMaxPendingMessages);
  CHECK(reader.PendingBytes() <= TMessagePartsReader::kMaxPendingBytes);
  std::map<std::pair<std::string, int32_t>, std::pair<size_t, size_t>> perPeer;
  size_t bytes = 0;
  for (const auto& m : reader.Pending()) {
    CHECK(m.Length > 0 && static_cast<uint32_t>(m.Length) <= qw::kMaxFrameBody);
    CHECK(m.Text.size() < static_cast<size_t>(m.Length));
    bytes += m.Text.size();
    auto& [count, peerBytes] = perPeer[{m.Address, m.Port}];
    ++count;
    peerBytes += m.Text.size();
  }
  for (const auto& [peer, totals] : perPeer) {
    CHECK(totals.first <= TMessagePartsReader::kMaxPendingMessages);
    CHECK(totals.second <= TMessagePartsReader::kMaxPendingBytesPerPeer);
    CHECK(totals.second == reader.PendingBytesOf(peer.first, peer.second));
  }
  CHECK(bytes == reader.PendingBytes());
  CHECK(reader.HeldBytes() <= peers * qw::kMaxFrameHeaderSize);
}

void ArbitraryBytes(Input& in) {
  constexpr size_t kPeers = 8;
  TMessagePartsReader reader([](std::string body, uint64_t connection) {
    CHECK(connection < kPeers);
    CHECK(body.size() <= qw::kMaxFrameBody);
    CHECK(body.find(qw::kFrameHeader) == std::string::npos);
    ExerciseList(body);
  });
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    const size_t peer = op % kPeers;
    const std::string address = "10.0.0." + std::to_string(1 + peer % 2);
    const int32_t port = static_cast<int32_t>(40000 + peer);
    if ((op >> 3) == 0) {
      reader.DropPeer(address, port);
    } else {
      size_t n = in.Byte();
      if (op & 0x80) n = n * 64;  // now and then a long read
      reader.Feed(peer, address, port, in.Bytes(n));
    }
    CheckBounds(reader, kPeers);
  }
}

// Removes every "MSGLENGTH=" so that a body cannot cut itself.
std::string Defused(std::string body) {
  for (size_t at; (at = body.find(qw::kFrameHeader)) != std::string::npos;) body[at] = 'm';
  return body;
}

void ValidStreams(Input& in) {
  const size_t peers = 1 + in.Byte() % 6;
  std::vector<std::vector<std::string>> sent(peers), received(peers);
  std::vector<std::string> streams(peers);
  std::vector<size_t> offsets(peers, 0);
  for (size_t p = 0; p < peers; ++p) {
    const size_t frames = in.Byte() % 5;
    for (size_t f = 0; f < frames; ++f) {
      sent[p].push_back(Defused(in.Bytes(in.Byte())));
      streams[p] += qw::FrameMessage(sent[p].back());
    }
  }
  TMessagePartsReader reader([&](std::string body, uint64_t connection) {
    CHECK(connection < peers);
    received[connection].push_back(std::move(body));
  });
  auto feed = [&](size_t p, size_t n) {
    n = std::min(n, streams[p].size() - offsets[p]);
    auto r = reader.Feed(p, "192.168.1." + std::to_string(p), 5000,
                         std::string_view(streams[p]).substr(offsets[p], n));
    CHECK(!r.BadPeer);
    offsets[p] += n;
    CheckBounds(reader, peers);
  };
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    feed(op % peers, 1 + (op >> 3) * (1 + in.Byte() % 8));
  }
  for (size_t p = 0; p < peers; ++p) feed(p, streams[p].size());
  for (size_t p = 0; p < peers; ++p) CHECK(received[p] == sent[p]);
  CHECK(reader.Pending().empty());
  CHECK(reader.HeldBytes() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if (in.Byte() % 2 == 0)
    ArbitraryBytes(in);
  else
    ValidStreams(in);
  return 0;
}
