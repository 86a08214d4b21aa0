#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gateway/BridgeEngine.h"
#include "gateway/Redirector.h"

namespace qw {

class TTunDevice;

// The gateway's redirection of blocked web traffic: a TRedirector fed by the engine's
// frame handlers, kept in step with the engine's addresses and MACs (the gateway's MAC may
// only be learnt after the start), and in mode 0 a TUN device of ours with a reader that
// hands the local web server's answers back to the redirector, taking ServerLock.
//
// Outlives the engine it serves: StopLocalAnswers() runs before the engine is freed.
class TGatewayRedirection : public TBridgeRedirect {
 public:
  static constexpr const char* kTunName = "qwredir0";
  // The TUN device's own address in the made-up network of mode 0.
  static constexpr uint32_t kTunAddress = TRedirector::kMadeUpNetwork | 1;
  static constexpr int kReadWaitMs = 50;

  using TunFactory = std::function<std::unique_ptr<TTunDevice>()>;

  // tunFactory: makes the mode-0 device; the default one makes kTunName.
  explicit TGatewayRedirection(TunFactory tunFactory = {});
  ~TGatewayRedirection() override;
  TGatewayRedirection(const TGatewayRedirection&) = delete;
  TGatewayRedirection& operator=(const TGatewayRedirection&) = delete;

  // TBridgeRedirect
  // At every engine start: mode 0 opens the TUN device and its reader, other modes close
  // them. A device that cannot be made is logged; blocked web requests are then dropped.
  void Started(TBridgeEngine& engine) override;
  void Request(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) override;
  void Response(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) override;
  bool Follow(TBridgeEngine& engine, TFrameView& frame, uint8_t octet) override;

  // Ends the reader and closes the TUN device.
  void StopLocalAnswers();

  // Tests read what the redirector was told.
  TRedirector& Redirector() { return redirector_; }
  bool LocalAnswersRunning() const { return tun_ != nullptr; }

 private:
  void TakeAddresses(TBridgeEngine& engine);
  void StartLocalAnswers();
  void ReadLocalAnswers(std::stop_token stop);

  TunFactory tunFactory_;
  TRedirector redirector_;
  std::unique_ptr<TTunDevice> tun_;
  std::jthread reader_;
};

}  // namespace qw
