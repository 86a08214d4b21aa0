// What a 16 MiB frame of nothing but line feeds costs the command server, against a frame
// of the same size whose body is one long value line: the same bytes read, cut and parsed,
// so the ratio shows what the shape itself adds (goal: about 1; each empty line used to be
// reached from its index mark by every name lookup, 21 s of one processor in the sanitizer
// build). A third shape, short name=value lines, is the heaviest honest one.
//
// Rows: the whole request over loopback to a command server in this process (read in its
// turns, cut, listed, gated and refused, as the real server refuses an unannounced console
// request), with the server thread's processor time beside the wall time and the page
// faults of the process; and the list alone (built from the body, then the dispatcher's
// lookups and a handler's).
//
//   bench_LineFeedFrameBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/MessageFrame.h"
#include "LoopbackClient.h"
#include "platform/EventLoop.h"
#include "sessions/SocketsManager.h"

using namespace qw;

namespace {

// A console request: an unannounced connection is refused it, which reads the operator
// id first, as the real server does.
const std::string kRequest = "TipoMessaggio=246\r\nDebugLevel=0";

enum Shape { kLineFeeds, kOneLine, kShortLines };
const char* const kShapeNames[] = {"line_feeds", "one_line", "short_lines"};

// kRequest and a rest of the given shape, kMaxFrameBody bytes in all.
std::string Body(Shape shape) {
  std::string body = kRequest + "\r\n";
  const size_t rest = kMaxFrameBody - body.size();
  switch (shape) {
    case kLineFeeds:
      body.append(rest, '\n');
      break;
    case kOneLine:
      body += "Data=";
      body.append(rest - 5, 'x');
      break;
    case kShortLines:
      while (body.size() + 5 <= kMaxFrameBody) body += "a=1\r\n";
      body.append(kMaxFrameBody - body.size(), '\n');
      break;
  }
  return body;
}

// Seconds per iteration, by row and shape.
std::map<std::pair<std::string, Shape>, double> perFrame;

double ThreadCpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads until one whole reply frame has come, at most limit; its body, or empty.
std::string AwaitReply(int fd, std::chrono::seconds limit) {
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
    TFrameHeader h = ParseFrameHeader(in);
    if (h.Result == TFrameHeader::kComplete && in.size() >= h.HeaderSize + h.Length)
      return in.substr(h.HeaderSize, h.Length);
  }
  return {};
}

// A command server of the bench's own on loopback, its loop on a thread.
struct Server {
  Server() : manager(loop, 0, "127.0.0.1") {
    // Registered so that the request goes through the gate, which refuses it.
    manager.RegisterHandler(246, [](TMessageContext& ctx) { ctx.SendReply("unexpected"); });
    manager.Open();
    thread = std::thread([this] { loop.Run(); });
    ::pthread_getcpuclockid(thread.native_handle(), &cpu);
  }
  ~Server() {
    loop.Stop();
    thread.join();
  }
  EventLoop loop;
  TSocketsManager manager;
  std::thread thread;
  clockid_t cpu{};
};

Server* server = nullptr;

void WholeRequest(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const std::string frame = FrameMessage(Body(shape));
  const int fd = bench::ConnectLoopback(server->manager.Port());
  double serverCpu = 0;
  rusage usageBefore{};
  ::getrusage(RUSAGE_SELF, &usageBefore);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const double cpuBefore = ThreadCpuSeconds(server->cpu);
    std::thread sender([&] {
      size_t off = 0;
      while (off < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    // Bounded, so that a server that never answers ends the row instead of the run.
    const std::string reply = AwaitReply(fd, std::chrono::seconds(120));
    sender.join();
    serverCpu += ThreadCpuSeconds(server->cpu) - cpuBefore;
    if (reply.rfind("ErrorMsg=Error in command executing !", 0) != 0) {
      state.SkipWithError("no refusal came back");
      break;
    }
  }
  ::close(fd);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    perFrame[{"request", shape}] = seconds / n;
    perFrame[{"server_cpu", shape}] = serverCpu / n;
    state.counters["server_cpu_ms"] = serverCpu / n * 1e3;
    // Fresh pages are much of the cost of 16 MiB, more so in a virtual machine.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["page_faults"] =
        static_cast<double>(usage.ru_minflt - usageBefore.ru_minflt) / n;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

// What the dispatcher asks of the list before the gate: the message number, then the
// operator id; a handler then reads a few more names, some of them missing.
void ListAlone(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const std::string body = Body(shape);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    TEnStringList values;
    values.AdoptText(std::string(body));
    benchmark::DoNotOptimize(values.StringValue("TipoMessaggio", true, ""));
    benchmark::DoNotOptimize(values.IntValue("IDOperator", true, -1));
    benchmark::DoNotOptimize(values.Values("IDUser"));
    benchmark::DoNotOptimize(values.IntValue("DebugLevel", true, 0));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0)
    perFrame[{"list", shape}] = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void PrintRatios() {
  std::printf(
      "\nA 16 MiB body by shape, against one value line of the same size (goal: about 1):\n");
  for (const char* row : {"request", "server_cpu", "list"}) {
    auto reference = perFrame.find({row, kOneLine});
    if (reference == perFrame.end()) continue;
    for (Shape shape : {kLineFeeds, kShortLines}) {
      auto measured = perFrame.find({row, shape});
      if (measured == perFrame.end()) continue;
      std::printf("  %-10s %-11s %9.1f ms vs %9.1f ms, ratio %.2f\n", row, kShapeNames[shape],
                  measured->second * 1e3, reference->second * 1e3,
                  measured->second / reference->second);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Server running;
  server = &running;
  for (Shape shape : {kOneLine, kLineFeeds, kShortLines}) {
    const std::string name = kShapeNames[shape];
    benchmark::RegisterBenchmark(("Request/" + name).c_str(), WholeRequest)
        ->Arg(shape)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("List/" + name).c_str(), ListAlone)
        ->Arg(shape)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  server = nullptr;
  benchmark::Shutdown();
  return 0;
}
