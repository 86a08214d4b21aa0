// The gateway's per-frame work - frame view, navigation log, firewall, address translation,
// bandwidth controller with the traffic it counts, the way out of the adapter, MAC rewrite -
// on a 64-byte and a 1500-byte frame,
// in both directions, against the cost of one pcap_inject of a frame of the same size on a
// veth pair, measured in the same run. The veth pair lives in a network namespace made for
// the run and removed after it (needs root and iproute2; without them that row is skipped).
// Prints, per size, how much of one send the per-frame work costs (goal: under 0.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/BandController.h"
#include "gateway/Firewall.h"
#include "gateway/Logger.h"
#include "gateway/MyNat.h"
#include "gateway/PacketHelpers.h"
#include "platform/PacketCapture.h"
#include "support/TestNetns.h"

using namespace qw;

namespace {

constexpr uint32_t kDevice = 0xC0A8010A;  // 192.168.1.10
constexpr uint32_t kServer = 0x5DB8D822;  // 93.184.216.34
constexpr uint32_t kPublic = 0xCB007101;  // 203.0.113.1

// Seconds per frame, by row name and frame size.
std::map<std::pair<std::string, int>, double> perFrame;

void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  Put16(f, at, v >> 16);
  Put16(f, at + 2, v & 0xFFFF);
}

// A TCP segment of the given frame size from source to destination, checksums right.
std::vector<uint8_t> TcpFrame(size_t size, uint32_t source, uint32_t destination,
                              uint16_t sourcePort, uint16_t destinationPort) {
  std::vector<uint8_t> f(size, 0x5A);
  for (int i = 0; i < 12; ++i) f[i] = static_cast<uint8_t>(i + 2);
  Put16(f, 12, 0x0800);
  f[14] = 0x45;
  f[15] = 0;
  Put16(f, 16, static_cast<uint32_t>(size - 14));
  Put16(f, 18, 1);
  Put16(f, 20, 0x4000);
  f[22] = 64;
  f[23] = 6;
  Put16(f, 24, 0);
  Put32(f, 26, source);
  Put32(f, 30, destination);
  Put16(f, 34, sourcePort);
  Put16(f, 36, destinationPort);
  f[46] = 0x50;
  f[47] = 0x18;
  Put16(f, 50, 0);
  TFrameView view(f.data(), f.size());
  view.RecomputeIpChecksum();
  view.RecomputeTransportChecksum();
  return f;
}

class NullSender : public TFrameSender {
 public:
  void SendRawFrame(const uint8_t* frame, size_t length) override {
    benchmark::DoNotOptimize(frame);
    bytes += length;
  }
  uint64_t bytes = 0;
};

// One session's objects, with the rules a shop would set; the band sends through the ways
// out of the adapters, which cut what their MTU does not carry, as the engine's do.
struct Session {
  NullSender up, down;
  TFragmentingSender upOut{&up, 1500}, downOut{&down, 1500};
  TMyNat nat;
  TLogger logger;
  TFirewall firewall{{[](uint32_t a) { return (a >> 8) == (kDevice >> 8); }, nullptr, nullptr}};
  TBandController band;
  uint64_t traffic = 0;
  Session() {
    nat.Enabled = true;
    nat.PublicAddress = kPublic;
    TFirewallGroupRules rules;
    rules.UrlFilterType = 1;
    rules.UrlFilter = "casino.example\r\nbet.example\r\ngames.example";
    rules.IPFilterType = 1;
    rules.IPFilter = "10.10.10.10\r\n10.10.10.11\r\n10.10.10.12";
    rules.UsePortFilter = true;
    firewall.Load(rules, {{true, false, 80}, {true, true, 53}, {true, false, 443}}, false, 1);
    // Without a limit: a limited direction at this rate (50 frames within one millisecond)
    // would queue and drop, which measures the allocator, not the path.
    band.LoadSettings({0, 0, false, false}, &upOut, &downOut);
  }
};

const TMacAddress kGatewayMac{2, 0, 0, 0, 0, 1}, kAdapterMac{2, 0, 0, 0, 0, 2};

void Record(const std::string& row, int size, benchmark::State& state, double seconds) {
  if (state.iterations() > 0)
    perFrame[{row, size}] = seconds / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
}

// Device towards the internet: what the LAN-side handler does for a logged-in customer.
void Upload(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Session s;
  const auto frame = TcpFrame(size, kDevice, kServer, 40000, 443);
  std::vector<uint8_t> work(frame.size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(work.data(), frame.data(), frame.size());
    TFrameView view(work.data(), work.size());
    if (!view.IsIPv4()) state.SkipWithError("not IPv4");
    const TRequestInfo info = s.logger.LogRequestUrl(view);
    if (!s.firewall.Check(info.Url, view.DestinationAddress(), info.TcpPort, info.UdpPort, false))
      continue;
    s.nat.Translate(view);
    view.SetDestinationMac(kGatewayMac);
    view.SetSourceMac(kAdapterMac);
    s.band.Send(work.data(), work.size(), TBandController::kUpload,
                static_cast<uint32_t>(work.size()));
    s.traffic += s.band.TakeSentBytes();
  }
  if (s.band.QueuedFrames(TBandController::kUpload) > 0) state.SkipWithError("frames queued");
  Record("upload", size, state,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Internet towards the device: the internet-side handler for a logged-in customer.
void Download(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Session s;
  auto out = TcpFrame(64, kDevice, kServer, 40000, 443);
  TFrameView outView(out.data(), out.size());
  s.nat.Translate(outView);  // the exchange the answers belong to
  const auto frame = TcpFrame(size, kServer, kPublic, 443, 40000);
  std::vector<uint8_t> work(frame.size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(work.data(), frame.data(), frame.size());
    TFrameView view(work.data(), work.size());
    s.nat.TranslateBack(view);
    if (view.DestinationAddress() != kDevice) state.SkipWithError("not translated back");
    view.SetDestinationMac(kGatewayMac);
    s.band.Send(work.data(), work.size(), TBandController::kDownload,
                static_cast<uint32_t>(work.size()));
    s.traffic += s.band.TakeSentBytes();
    s.logger.LogHttpResponse(view);
  }
  if (s.band.QueuedFrames(TBandController::kDownload) > 0) state.SkipWithError("frames queued");
  Record("download", size, state,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The namespace of the send row, with its veth pair; removed at the end of the run.
test::TestNetns* netns = nullptr;

void PcapInjectVeth(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  if (!netns || !netns->Why().empty()) {
    state.SkipWithError(netns ? netns->Why().c_str() : "no namespace");
    return;
  }
  if (!netns->Enter()) {
    netns->Leave();
    state.SkipWithError("cannot enter the namespace");
    return;
  }
  {
    TCaptureOptions options;
    options.Device = "qwa";
    options.ReadTimeOutMs = 1;
    TPacketCapture capture(options);
    const auto frame = TcpFrame(size, kDevice, kServer, 40000, 443);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      const std::string failure = capture.Inject(frame.data(), frame.size());
      if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        break;
      }
    }
    Record("pcap_inject", size, state,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  netns->Leave();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  test::TestNetns ns;
  netns = &ns;
  for (int size : {64, 1500}) {
    benchmark::RegisterBenchmark("FramePath/upload", Upload)->Arg(size)->MinTime(0.5);
    benchmark::RegisterBenchmark("FramePath/download", Download)->Arg(size)->MinTime(0.5);
    benchmark::RegisterBenchmark("PcapInject/veth", PcapInjectVeth)->Arg(size)->MinTime(0.5);
  }
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nPer-frame work against one pcap_inject on a veth (goal: ratio under 0.1):\n");
  for (int size : {64, 1500}) {
    auto inject = perFrame.find({"pcap_inject", size});
    for (const char* row : {"upload", "download"}) {
      auto work = perFrame.find({row, size});
      if (work == perFrame.end()) continue;
      if (inject == perFrame.end()) {
        std::printf("  %4d bytes %-8s: %7.1f ns per frame (%.0f frames/s); no send row (%s)\n",
                    size, row, work->second * 1e9, 1 / work->second, ns.Why().c_str());
        continue;
      }
      std::printf(
          "  %4d bytes %-8s: %7.1f ns per frame (%.0f frames/s) vs %7.1f ns per send, "
          "ratio %.3f\n",
          size, row, work->second * 1e9, 1 / work->second, inject->second * 1e9,
          work->second / inject->second);
    }
  }
  netns = nullptr;
  benchmark::Shutdown();
  return 0;
}
