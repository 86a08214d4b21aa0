// The frame reader on whole frames against the same bytes trickling in a few at a time:
// the per-byte cost should stay about the same (no rescans of what already arrived).
#include <benchmark/benchmark.h>

#include <string>

#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/MessagePartsReader.h"

namespace {

void FeedInReadsOf(benchmark::State& state, size_t readSize) {
  const std::string frame =
      qw::FrameMessage("TipoMessaggio=227\r\nFile=" + std::string(65536, 'x'));
  size_t delivered = 0;
  qw::TMessagePartsReader reader([&](std::string, uint64_t) { ++delivered; });
  for (auto _ : state) {
    for (size_t at = 0; at < frame.size(); at += readSize)
      reader.Feed(1, "10.0.0.1", 40000, std::string_view(frame).substr(at, readSize));
  }
  if (delivered != static_cast<size_t>(state.iterations())) state.SkipWithError("lost frames");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_WholeFrame(benchmark::State& state) {
  FeedInReadsOf(state, SIZE_MAX);
}
void BM_Trickle(benchmark::State& state) {
  FeedInReadsOf(state, static_cast<size_t>(state.range(0)));
}

BENCHMARK(BM_WholeFrame);
BENCHMARK(BM_Trickle)->Arg(1)->Arg(16)->Arg(1460);

}  // namespace

BENCHMARK_MAIN();
