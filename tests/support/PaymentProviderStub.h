#pragma once

// The payment provider of the shop's tests: an https stub (stub_payment_provider.py) whose
// validation answer depends on the address's path, recording every posted body.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/OutsidePeers.h"

namespace qw::test {

// The provider: an https stub whose validation answer depends on the address's path.
class PaymentProviderStub {
 public:
  // tls null: plain http.
  PaymentProviderStub(const TempDir& dir, const TestCertificates* tls,
                      const std::string& name = "pp")
      : dir_(dir / name), scheme_(tls ? "https" : "http") {
    std::filesystem::create_directories(dir_ + "/requests");
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kDebianPython, PeersScript("stub_payment_provider.py"),
                                 dir_ + "/port", dir_ + "/requests", tls ? tls->certFile : "-",
                                 tls ? tls->keyFile : "-"},
        dir_ + "/stub.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && child_->Running()) {
      std::string port = ReadFile(dir_ + "/port");
      if (!port.empty() && port.back() == '\n') {
        port_ = static_cast<uint16_t>(std::stoi(port));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool Started() const { return port_ != 0; }
  std::string Url(const std::string& kind) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + kind + "/cgi-bin/webscr";
  }
  // The kind of answer of the /switch/ address (see stub_payment_provider.py).
  void SetMode(const std::string& kind) const { WriteFile(dir_ + "/mode", kind); }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/requests"))
      if (e.path().extension() == ".req") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> bodies;
    for (const auto& f : files) bodies.push_back(ReadFile(f));
    return bodies;
  }

 private:
  std::string dir_;
  std::string scheme_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace qw::test
