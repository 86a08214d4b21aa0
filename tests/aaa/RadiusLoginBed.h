#pragma once

// The authentication server of the decisions on a loop of its own, on loopback, with one
// location and the customers' database of the login tests (each database kind).
#include <arpa/inet.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "aaa/RadiusDecisionServer.h"
#include "sessions/LocationsManager.h"
#include "sessions/LoginSupport.h"
#include "support/LoopCall.h"

namespace qw::test {

class RadiusLoginBed : public LoginTest {
 protected:
  static constexpr const char* kBedSecret = "batch-secret";
  static constexpr const char* kBedNas = "Beach-NAS";

  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const TSqlDialect& sql = Db().Dialect();
    Db().ExecSQL(
        "INSERT INTO Locations (IDLocation, Description, NASIdentifier, LocalLan, StaticIP, "
        "Hostname, DeviceType, Enabled, IP3) VALUES (1, 'Beach', ?, " +
            sql.BoolToSQL(false) + ", " + sql.BoolToSQL(false) + ", '', 0, " + sql.BoolToSQL(true) +
            ", 60)",
        {kBedNas});
    LocationsManager.Set(std::make_unique<TLocationsManager>(
        &Db(), "192.168.5.1", [] { return std::string("203.0.113.7"); },
        [](const std::string&) { return std::string(); }));
    BeforeServer();
    thread_ = std::thread([this] {
      loop_.AttachToThisThread();
      loop_.Run();
    });
    OnLoop([this] {
      server_ = std::make_unique<TRadiusDecisionServer>(
          loop_, *ConnectionManager, TRadiusDecisionServer::TRole::kAuthentication, kBedSecret, 0,
          "127.0.0.1");
      server_->SetActive(true);
    });
    port_ = server_->Stack().LocalPort();
  }
  void TearDown() override {
    if (thread_.joinable()) {
      OnLoop([this] { server_.reset(); });
      loop_.Stop();
      thread_.join();
    }
    AfterServer();
    LocationsManager.Reset();
    LoginTest::TearDown();
  }
  // What a test's fixture sets up before the server starts, and undoes after it stopped.
  virtual void BeforeServer() {}
  virtual void AfterServer() {}

  void OnLoop(const std::function<void()>& fn) { test::RunOnLoop(loop_, fn); }

  // A PAP Access-Request of login from a device of its own, signed when asked.
  TRadiusPacket Request(const std::string& login, int device,
                        const std::string& password = "secret", bool signed_ = false) {
    TRadiusPacket p(radius::kAccessRequest, &secret_);
    TRadiusAttribute a;
    auto text = [&](uint8_t type, const std::string& value) {
      p.AddAttribute(type, a);
      a.SetString(value);
    };
    text(radius::kUserName, login);
    p.AddAttribute(radius::kUserPassword, a);
    a.SetPassword(password);
    text(radius::kNasIdentifier, kBedNas);
    text(radius::kAcctSessionId, "S" + std::to_string(device));
    text(radius::kCallingStationId, "02-00-00-00-00-" + std::to_string(10 + device));
    p.AddAttribute(radius::kFramedIpAddress, a);
    a.SetAddress(htonl(0x0a050000 + device));
    if (signed_) {
      p.AddMessageAuthenticator();
      p.SignRequest();
    }
    return p;
  }
  void Send(const TRadiusPacket& p) { client_.SendTo({htonl(INADDR_LOOPBACK), port_}, p.Bytes()); }
  // The code of the next answer within wait, 0 for none.
  uint8_t Answer(std::chrono::milliseconds wait) {
    std::array<uint8_t, 4096> in;
    auto d = client_.ReceiveWithin(in.data(), in.size(), wait);
    return d && d->Size >= 20 ? in[0] : 0;
  }
  int Sessions() {
    ServerLockGuard lock(ServerLock());
    return ConnectionManager->Count();
  }

  EventLoop loop_;
  std::thread thread_;
  std::unique_ptr<TRadiusDecisionServer> server_;
  uint16_t port_ = 0;
  TUdpSocket client_ = TUdpSocket::Open();
  TRadiusSecret secret_{kBedSecret};
};

}  // namespace qw::test
