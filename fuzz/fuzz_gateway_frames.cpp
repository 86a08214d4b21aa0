// Feeds the gateway's per-frame path with captured frames: a capture header (captured
// length, wire length) and the frame bytes, placed at the very end of their own heap block
// so that a read past the captured length fails under AddressSanitizer. Each frame goes
// through the frame view, address translation both ways, the navigation log and the
// firewall, and the bandwidth controller. Checks:
// - a frame that is not IPv4 is never changed by translation;
// - a frame whose checksums were right before translation has them right after, whether
//   it was captured whole or cut short (the view adjusts them incrementally);
// - the payload the view gives lies inside the captured bytes;
// - the tables stay within their bounds.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "gateway/BandController.h"
#include "gateway/Firewall.h"
#include "gateway/Logger.h"
#include "gateway/MyNat.h"
#include "gateway/PacketHelpers.h"

namespace {

using namespace qw;

class FuzzClock : public Clock {
 public:
  TDateTime Now() override { return 46000.0 + tick / kMillisecondsPerDay; }
  uint32_t TickCount() override { return tick; }
  uint32_t tick = 0;
};

class NullSender : public TFrameSender {
 public:
  void SendRawFrame(const uint8_t*, size_t length) override { bytes += length; }
  uint64_t bytes = 0;
};

// The sum over a header or segment, computed apart from the code under test: right when it
// folds to 0xFFFF.
uint16_t Fold(const uint8_t* p, size_t n, uint64_t sum = 0) {
  for (size_t i = 0; i < n; i += 2) sum += (uint32_t(p[i]) << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool IpSumRight(const TFrameView& v) {
  return Fold(v.Data() + v.IpOffset(), v.IpHeaderLength()) == 0xFFFF;
}

// Only for a whole, unfragmented TCP segment or checksummed UDP datagram.
bool SegmentChecked(const TFrameView& v, bool& right) {
  if ((!v.IsTCP() && !v.IsUDP()) || v.MoreFragments()) return false;
  const uint8_t* d = v.Data();
  size_t length = v.TotalLength() - v.IpHeaderLength();
  if (v.IsUDP()) {
    const size_t udpLength = size_t(d[v.TransportOffset() + 4]) << 8 | d[v.TransportOffset() + 5];
    if (udpLength < 8 || udpLength > length) return false;
    if (d[v.TransportOffset() + 6] == 0 && d[v.TransportOffset() + 7] == 0) return false;
    length = udpLength;
  }
  if (v.TransportOffset() + length > v.Length()) return false;
  uint64_t sum = Fold(d + v.IpOffset() + 12, 8) + v.Protocol() + length;
  right = Fold(d + v.TransportOffset(), length, sum) == 0xFFFF;
  return true;
}

struct World {
  FuzzClock clock;
  NullSender up, down;
  TMyNat nat{clock};
  TLogger logger{clock};
  TFirewall firewall{{[](uint32_t a) { return (a >> 8) == 0xC0A801; }, nullptr,
                      [](const std::string&) { return std::string("198.51.100.1"); }}};
  TBandController band{clock, 64 * 1024};
  World() {
    nat.Enabled = true;
    nat.PublicAddress = 0xCB007101;
    TFirewallGroupRules rules;
    rules.UrlFilterType = 1;
    rules.UrlFilter = "casino.example\r\nbet.example/sport";
    rules.IPFilterType = 1;
    rules.IPFilter = "8.8.8.8\r\n1.1.1.1";
    rules.UsePortFilter = true;
    firewall.Load(rules, {{true, false, 80}, {true, true, 53}, {true, false, 443}}, false, 1);
    band.LoadSettings({5, 5, true, true}, &up, &down);
  }
};

void OneFrame(World& w, uint8_t mode, const uint8_t* bytes, size_t captured, uint32_t wire) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[captured ? captured : 1]);
  std::memcpy(block.get(), bytes, captured);
  TFrameView view(block.get(), captured);
  const std::string_view payload = view.Payload();
  if (!payload.empty()) {
    const auto* start = reinterpret_cast<const uint8_t*>(payload.data());
    CHECK(start >= block.get() && start + payload.size() <= block.get() + captured);
  }
  if (mode & 8) {  // most random frames have wrong sums: make them right to test keeping them
    view.RecomputeIpChecksum();
    (void)view.RecomputeTransportChecksum();
  }
  const std::vector<uint8_t> before(block.get(), block.get() + captured);
  const bool ipRight = view.IsIPv4() && IpSumRight(view);
  bool segmentRight = false;
  const bool segmentKnown = view.IsIPv4() && SegmentChecked(view, segmentRight);

  if (mode & 1) {
    const TRequestInfo info = w.logger.LogRequestUrl(view);
    (void)w.firewall.Check(info.Url, view.DestinationAddress(), info.TcpPort, info.UdpPort,
                           (mode & 4) != 0);
    // The frame's own reading: request heads and ClientHellos kept across segments.
    std::vector<uint8_t> answer;
    (void)w.firewall.CheckFrame(view, info, (mode & 4) != 0, &answer);
    CHECK(answer.size() <= 2048);
    w.nat.Translate(view);
  } else {
    w.nat.TranslateBack(view);
    w.logger.LogHttpResponse(view);
  }
  if (!view.IsIPv4() && captured > 0) CHECK(std::memcmp(before.data(), block.get(), captured) == 0);
  if (ipRight) CHECK(IpSumRight(view));
  bool after = false;
  if (segmentKnown && segmentRight) CHECK(SegmentChecked(view, after) && after);
  w.band.Send(block.get(), captured,
              (mode & 2) ? TBandController::kDownload : TBandController::kUpload,
              static_cast<uint32_t>(captured));
  CHECK(w.band.QueuedBytes(TBandController::kUpload) <= 64 * 1024);
  CHECK(w.logger.PendingUrls().size() <= TLogger::kMaxPendingUrls);
  CHECK(w.nat.Count() <= TMyNat::kMaxEntries);
  (void)wire;
}

}  // namespace

// Input: a run of records, each: mode (1 byte: 1 outgoing, 2 download queue, 4 recharge
// mode, 8 checksums made right first), clock step (1 byte), captured length
// (2 bytes, big-endian, cut to what is left), wire length (2 bytes), then the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // tables carry state from one input to the next
  size_t i = 0;
  while (i + 6 <= size) {
    const uint8_t mode = data[i];
    world->clock.tick += data[i + 1] * 40u;
    size_t captured = size_t(data[i + 2]) << 8 | data[i + 3];
    const uint32_t wire = uint32_t(data[i + 4]) << 8 | data[i + 5];
    i += 6;
    captured = std::min(captured, size - i);
    OneFrame(*world, mode, data + i, captured, wire);
    i += captured;
  }
  if (world->logger.Records().size() > 4096) (void)world->logger.DumpText();
  return 0;
}
