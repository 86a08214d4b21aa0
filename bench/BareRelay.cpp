// The bare relay of the forwarding benchmark: two captures, each frame received on one
// adapter copied as it is onto the other, nothing else (no lookup, no rewrite, no lock).
// It is the floor under any gateway built on packet capture: what the gateway costs beyond
// it is the gateway's own work.
//
//   bench_BareRelay ADAPTER_A ADAPTER_B SECONDS
//
// Runs until SIGTERM or SIGINT, or SECONDS have passed (at most 600), then prints the
// frames copied each way. Used by bench/gateway_forward_bench.sh inside the gateway's
// namespace of the test bed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/KernelNetworkControl.h"
#include "platform/PacketCapture.h"

using namespace qw;

namespace {

std::atomic<bool> stopping{false};

void OnSignal(int) {
  stopping = true;
}

TCaptureOptions Options(const std::string& adapter) {
  TCaptureOptions options;
  options.Device = adapter;
  options.SnapLen = 2048;
  options.Promiscuous = true;
  options.ReadTimeOutMs = 50;
  options.InboundOnly = true;
  return options;
}

void Copy(TPacketCapture& from, TPacketCapture& to, std::atomic<uint64_t>& frames,
          std::atomic<uint64_t>& failures) {
  while (!stopping) {
    from.Dispatch([&](const TCapturedFrame& f) {
      if (to.Inject(f.Data, f.CapturedLength).empty())
        frames.fetch_add(1, std::memory_order_relaxed);
      else
        failures.fetch_add(1, std::memory_order_relaxed);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADAPTER_A ADAPTER_B SECONDS\n", argv[0]);
    return 2;
  }
  const std::string a = argv[1], b = argv[2];
  const int seconds = std::min(600, std::max(1, std::atoi(argv[3])));
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  try {
    for (const std::string& adapter : {a, b}) DisableReceiveOffload(adapter);
    TPacketCapture captureA(Options(a)), captureB(Options(b));
    std::atomic<uint64_t> ab{0}, ba{0}, failures{0};
    std::thread forward([&] { Copy(captureA, captureB, ab, failures); });
    std::thread backward([&] { Copy(captureB, captureA, ba, failures); });
    std::printf("relay: copying between %s and %s\n", a.c_str(), b.c_str());
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stopping && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopping = true;
    captureA.Wakeup();
    captureB.Wakeup();
    forward.join();
    backward.join();
    std::printf("relay: %llu frames %s->%s, %llu frames %s->%s, %llu failed sends\n",
                static_cast<unsigned long long>(ab.load()), a.c_str(), b.c_str(),
                static_cast<unsigned long long>(ba.load()), b.c_str(), a.c_str(),
                static_cast<unsigned long long>(failures.load()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
