#include "gateway/GatewayRedirection.h"

#include <exception>
#include <vector>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ServerLock.h"
#include "gateway/Snoop.h"
#include "platform/TunDevice.h"

namespace qw {

TGatewayRedirection::TGatewayRedirection(TunFactory tunFactory)
    : tunFactory_(std::move(tunFactory)) {
  if (!tunFactory_)
    tunFactory_ = [] { return std::make_unique<TTunDevice>(kTunName, kTunAddress, 24); };
}

TGatewayRedirection::~TGatewayRedirection() {
  StopLocalAnswers();
}

void TGatewayRedirection::Request(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) {
  TakeAddresses(engine);
  redirector_.RedirectRequest(frame, octet);
}

void TGatewayRedirection::Response(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) {
  TakeAddresses(engine);
  redirector_.RedirectResponse(frame, octet);
}

bool TGatewayRedirection::Follow(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) {
  TakeAddresses(engine);
  return redirector_.FollowLocalConnection(frame, octet);
}

// Caller holds ServerLock (the frame handlers): the engine's view of the adapters as of
// this frame.
void TGatewayRedirection::TakeAddresses(TBridgeEngine& engine) {
  TRedirector& r = redirector_;
  r.RedirectMode = engine.Settings().RedirectMode;
  r.InternetGatewayMac = engine.InternetGatewayMac();
  r.InternetAdapterMac = engine.InternetMac();
  r.LanAdapterMac = engine.LanMac();
  r.InternetAdapterAddress = engine.InternetAddress();
  r.LanAddressText = engine.GetLanIP();
  r.PortalPort = engine.Settings().WebPort;
  r.InternetSender = &engine.InternetOut();
  r.LanSender = &engine.LanOut();
  r.Nat = &engine.Nat();
}

void TGatewayRedirection::Started(TBridgeEngine& engine) {
  uint8_t mode = 0;
  {
    ServerLockGuard lock(ServerLock());
    TakeAddresses(engine);
    mode = redirector_.RedirectMode;
  }
  if (mode != 0) {
    StopLocalAnswers();
    return;
  }
  if (!tun_) StartLocalAnswers();
}

void TGatewayRedirection::StartLocalAnswers() {
  try {
    tun_ = tunFactory_();
  } catch (const std::exception& e) {
    LogQuietly(std::string("Gateway: the redirection to the local web server cannot run (") +
               e.what() + "); web requests of devices not logged in are dropped");
    return;
  }
  TTunDevice* tun = tun_.get();
  {
    ServerLockGuard lock(ServerLock());
    redirector_.LocalInjector = [tun](const uint8_t* packet, size_t length) {
      const std::string error = tun->Write(packet, length);
      if (!error.empty()) LogQuietly("Gateway: redirect to the local web server: " + error);
    };
  }
  reader_ = std::jthread([this](std::stop_token stop) { ReadLocalAnswers(stop); });
}

void TGatewayRedirection::ReadLocalAnswers(std::stop_token stop) {
  std::vector<uint8_t> buffer(65536);
  try {
    while (!stop.stop_requested()) {
      const size_t n = tun_->Read(buffer.data(), buffer.size(), kReadWaitMs);
      if (n == 0) continue;
      ServerLockHold lock;
      if (!LockUnlessStopped(lock, stop)) return;
      redirector_.RedirectLocalAnswer(buffer.data(), n);
    }
  } catch (const std::exception& e) {
    LogQuietly(std::string("Gateway: the local web server's answers are no longer read: ") +
               e.what());
  }
}

void TGatewayRedirection::StopLocalAnswers() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  {
    ServerLockGuard lock(ServerLock());
    redirector_.LocalInjector = nullptr;
  }
  tun_.reset();
}

}  // namespace qw
