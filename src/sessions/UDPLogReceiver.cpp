#include "sessions/UDPLogReceiver.h"

#include <array>
#include <utility>
#include <vector>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/LogBursts.h"
#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/RouterLogLine.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "sessions/LocationsManager.h"

namespace qw {

namespace {

// A router's log line is short; a longer datagram is nobody's line.
constexpr size_t kReceiveBuffer = 4096;
// Datagrams read per wake-up, so one busy port cannot starve the loop's other work.
constexpr int kBatch = 64;
constexpr std::chrono::milliseconds kForeignLogWindow{60000};

TUDPLogReceiver::TSources WithDefaults(TUDPLogReceiver::TSources s) {
  if (!s.manager) s.manager = [] { return ConnectionManager.TryGet(); };
  if (!s.locationAddress)
    s.locationAddress = [](std::string_view nas) -> std::string {
      TLocationsManager* locations = LocationsManager.TryGet();
      if (!locations) return {};
      const int i = locations->IndexOfNAS(nas);
      return i < 0 ? std::string() : locations->Location(i).CurrentAddress;
    };
  if (!s.publicAddress) s.publicAddress = [] { return GetPublicIPAddress(); };
  return s;
}

// The URL's host without a port, for the private and own-address checks.
std::string HostOf(const std::string& url) {
  std::string host = ExtractUrlHost(url);
  if (size_t colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  return host;
}

}  // namespace

// What the handed-on batches reach: alive only while the receiver is (guarded by ServerLock).
struct TUDPLogReceiver::TCore {
  explicit TCore(TSources s)
      : sources(WithDefaults(std::move(s))),
        foreignLog(kForeignLogWindow, [](const std::string& l) { LogQuietly(l, kLogNotice); }) {}

  void Handle(std::string_view bytes, const std::string& sender);

  bool alive = true;
  TSources sources;
  TCounters counters;
  TLogBursts foreignLog;
};

void TUDPLogReceiver::TCore::Handle(std::string_view bytes, const std::string& sender) {
  ++counters.Lines;
  if (bytes.find("[MIKROTIK]") == std::string_view::npos) {
    ++counters.Ignored;
    return;
  }
  const std::optional<RouterLogLine> line = ParseRouterLogLine(bytes);
  if (!line) {
    ++counters.Ignored;
    return;
  }
  TConnectionManager* manager = sources.manager();
  const int index =
      manager ? manager->IndexOfLocationIP(line->routerText, line->clientAddress) : -1;
  const std::string location = sources.locationAddress(line->routerText);
  const bool fromRouter = (!location.empty() && location == sender) ||
                          (index >= 0 && !manager->Session(index).NASAddress.empty() &&
                           manager->Session(index).NASAddress == sender);
  if (!fromRouter) {
    ++counters.Foreign;
    foreignLog.Note("Router log lines dropped from " + sender,
                    "Router log line from " + sender + " dropped: not the router of location \"" +
                        line->routerText + "\"");
    return;
  }
  const std::string host = HostOf(line->url);
  if (index < 0 || IsPrivateIPAddress(host) || host == sources.publicAddress()) {
    ++counters.Ignored;
    return;
  }
  TSessionTraffic* traffic = manager->Session(index).Traffic();
  if (!traffic) {
    ++counters.Ignored;
    return;
  }
  traffic->LogRouterUrl(line->url, line->https);
  ++counters.Logged;
}

TUDPLogReceiver::TUDPLogReceiver(EventLoop& loop, uint16_t port, TSources sources,
                                 std::string bindAddress)
    : loop_(loop),
      port_(port),
      bindAddress_(std::move(bindAddress)),
      core_(std::make_shared<TCore>(std::move(sources))) {}

TUDPLogReceiver::~TUDPLogReceiver() {
  {
    ServerLockGuard lock(ServerLock());
    core_->alive = false;
  }
  watch_.reset();
  socket_.reset();
}

void TUDPLogReceiver::SetActive(bool active) {
  // The watch goes first: its handler never takes ServerLock, so waiting for it is safe
  // whatever the caller holds.
  watch_.reset();
  socket_.reset();
  if (!active) return;
  try {
    auto socket = std::make_unique<TUdpSocket>(TUdpSocket::Bind(bindAddress_, port_));
    socket_ = std::move(socket);
    watch_ = std::make_unique<EventLoop::FdWatch>(loop_, socket_->Fd(), EventLoop::kReadable,
                                                  [this](uint32_t) { OnReadable(); });
  } catch (const std::exception&) {
    watch_.reset();
    socket_.reset();
    LogQuietly("Error opening " + std::to_string(port_) + " UDP port !");
  }
}

bool TUDPLogReceiver::Active() const {
  return socket_ != nullptr;
}

uint16_t TUDPLogReceiver::LocalPort() const {
  return socket_ ? socket_->LocalPort() : 0;
}

TUDPLogReceiver::TCounters TUDPLogReceiver::Counters() const {
  ServerLockGuard lock(ServerLock());
  return core_->counters;
}

void TUDPLogReceiver::HandleDatagram(std::string_view bytes, const std::string& sender) {
  core_->Handle(bytes, sender);
}

void TUDPLogReceiver::OnReadable() {
  std::vector<std::pair<std::string, std::string>> batch;
  std::array<char, kReceiveBuffer> buffer;
  for (int i = 0; i < kBatch && socket_; ++i) {
    const std::optional<TUdpSocket::TDatagram> d = socket_->Receive(buffer.data(), buffer.size());
    if (!d) break;
    if (d->Truncated) continue;
    batch.emplace_back(std::string(buffer.data(), d->Size), d->From.AddressText());
  }
  if (batch.empty()) return;
  // The lines wait for ServerLock as one item of the loop, not inside the socket's watch.
  loop_.Post([weak = std::weak_ptr<TCore>(core_), batch = std::move(batch)] {
    const std::shared_ptr<TCore> core = weak.lock();
    if (!core) return;
    ServerLockGuard lock(ServerLock());
    if (!core->alive) return;
    for (const auto& [bytes, sender] : batch) core->Handle(bytes, sender);
    core->foreignLog.Flush();
  });
}

}  // namespace qw
