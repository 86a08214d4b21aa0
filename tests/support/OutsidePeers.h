#pragma once

// The outside services of the mail and SMS tests, run by the test on loopback and stopped
// by their pid: Debian's aiosmtpd as the SMTP server (plain, or with STARTTLS and AUTH),
// and a python3 http.server stub of the users web service (http or https) that records
// what it receives. Certificates are made with openssl for each test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "support/ChildProcess.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"

extern char** environ;

namespace qw::test {

// Debian's interpreter, which finds Debian's python3-aiosmtpd (another python3 first on
// PATH may not).
inline constexpr const char* kDebianPython = "/usr/bin/python3";

inline std::string PeersScript(const std::string& name) {
  return SourceDir() + "/tests/support/" + name;
}

// Why the peers cannot run here; empty when they can.
inline std::string PeersMissing(bool smtp) {
  if (::access(kDebianPython, X_OK) != 0) return "python3 is not installed (scripts/deps.sh)";
  if (smtp && !RunProcess({kDebianPython, "-c", "import aiosmtpd"}).exited)
    return "python3-aiosmtpd is not installed (scripts/deps.sh)";
  if (!FindExecutable("openssl")) return "openssl is not installed (scripts/deps.sh)";
  return {};
}

inline bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A loopback port that was free a moment ago (aiosmtpd takes its port on the command line).
inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback listener that never accepts: whether anyone connected shows in its backlog.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  // Whether a connection is waiting to be accepted (it is taken and closed).
  bool SomeoneConnected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A test authority and a server certificate it signed for 127.0.0.1 and localhost, and a
// second authority that signed nothing here.
struct TestCertificates {
  std::string caFile, otherCaFile, certFile, keyFile;
  bool Make(const TempDir& dir, std::string& error) {
    caFile = dir / "ca.pem";
    otherCaFile = dir / "other-ca.pem";
    certFile = dir / "server.pem";
    keyFile = dir / "server.key";
    WriteFile(dir / "ext.cnf",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto run = [&](std::vector<std::string> argv) {
      ProcessResult r = RunProcess(argv);
      if (!r.exited || r.exitCode != 0) error = argv[1] + ": " + r.output + r.error;
      return error.empty();
    };
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), ec.begin(), ec.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return run(head);
    };
    return req({"openssl", "req", "-x509"},
               {"-keyout", dir / "ca.key", "-out", caFile, "-days", "2", "-subj", "/CN=Test CA"}) &&
           req({"openssl", "req", "-x509"}, {"-keyout", dir / "other-ca.key", "-out", otherCaFile,
                                             "-days", "2", "-subj", "/CN=Other CA"}) &&
           req({"openssl", "req"},
               {"-keyout", keyFile, "-out", dir / "server.csr", "-subj", "/CN=127.0.0.1"}) &&
           run({"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", caFile, "-CAkey",
                dir / "ca.key", "-CAcreateserial", "-out", certFile, "-days", "2", "-extfile",
                dir / "ext.cnf"});
  }
};

// Waits until the port answers or the child ends, at most 20 s (busy machines start
// python slowly).
inline bool WaitUntilListening(ChildProcess& child, uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(port)) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Debian's aiosmtpd on a loopback port, delivering into a maildir. Plain: its command-line
// server with the Mailbox handler. With certificates: our script on its controller, which
// requires STARTTLS and AUTH with one account.
class SmtpPeer {
 public:
  struct Account {
    std::string login, password;
  };
  SmtpPeer(const TempDir& dir, const TestCertificates* tls = nullptr, Account account = {})
      : maildir_(dir / "maildir"), log_(dir / "aiosmtpd.log") {
    for (int attempt = 0; attempt < 3 && !child_; ++attempt) {
      port_ = FreeLoopbackPort();
      std::vector<std::string> argv;
      if (tls) {
        argv = {kDebianPython,         PeersScript("smtp_tls_peer.py"),
                std::to_string(port_), maildir_,
                tls->certFile,         tls->keyFile,
                account.login,         account.password};
      } else {
        argv = {kDebianPython, "-m",
                "aiosmtpd",    "-n",
                "-l",          "127.0.0.1:" + std::to_string(port_),
                "-c",          "aiosmtpd.handlers.Mailbox",
                maildir_};
      }
      child_ = std::make_unique<ChildProcess>(argv, log_);
      if (!WaitUntilListening(*child_, port_)) child_.reset();
    }
  }
  bool Started() const { return child_ != nullptr; }
  uint16_t Port() const { return port_; }
  std::string Log() const { return ReadFile(log_); }

  // The mails delivered so far, read by python's own mail parser: per mail, each field as
  // "name<TAB>value-in-hex" lines (the value UTF-8 as decoded), mails separated by "--".
  struct Mail {
    std::map<std::string, std::string> fields;
  };
  std::vector<Mail> Mails() const {
    ProcessResult r = RunProcess({kDebianPython, PeersScript("read_maildir.py"), maildir_});
    std::vector<Mail> mails;
    if (!r.exited || r.exitCode != 0) return mails;
    Mail current;
    size_t start = 0;
    while (start < r.output.size()) {
      size_t end = r.output.find('\n', start);
      if (end == std::string::npos) end = r.output.size();
      std::string line = r.output.substr(start, end - start);
      start = end + 1;
      if (line == "--") {
        mails.push_back(current);
        current = {};
        continue;
      }
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string value;
      for (size_t i = tab + 1; i + 1 < line.size(); i += 2)
        value += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      current.fields[line.substr(0, tab)] = value;
    }
    return mails;
  }

 private:
  std::string maildir_;
  std::string log_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The stub of the users web service (and of any HTTP(S) peer): python3 http.server on a
// port of its own choosing, https with the certificates. What a request gets depends on its
// path (see stub_web_service.py); every request is recorded.
class WebServiceStub {
 public:
  explicit WebServiceStub(const TempDir& dir, const TestCertificates* tls = nullptr)
      : dir_(dir / "stub"), tls_(tls != nullptr) {
    std::filesystem::create_directories(dir_ + "/requests");
    std::vector<std::string> argv = {kDebianPython, PeersScript("stub_web_service.py"),
                                     dir_ + "/port", dir_ + "/requests"};
    if (tls) argv.insert(argv.end(), {tls->certFile, tls->keyFile});
    child_ = std::make_unique<ChildProcess>(argv, dir_ + "/stub.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && child_->Running()) {
      std::string port = ReadFile(dir_ + "/port");
      if (!port.empty() && port.back() == '\n') {
        port_ = static_cast<uint16_t>(std::stoi(port));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool Started() const { return port_ != 0; }
  std::string Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Log() const { return ReadFile(dir_ + "/stub.log"); }

  struct Request {
    std::string path, soapAction, contentType, body;
  };
  // The requests received so far, in order.
  std::vector<Request> Requests() const {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/requests"))
      if (e.path().extension() == ".req") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<Request> out;
    for (const auto& f : files) {
      std::string text = ReadFile(f);
      auto headEnd = text.find("\n\n");
      std::string head = text.substr(0, headEnd);
      Request r;
      r.body = headEnd == std::string::npos ? "" : text.substr(headEnd + 2);
      size_t start = 0;
      for (int i = 0; start <= head.size(); ++i) {
        size_t end = head.find('\n', start);
        std::string line = head.substr(start, end == std::string::npos ? end : end - start);
        (i == 0 ? r.path : i == 1 ? r.soapAction : r.contentType) = line;
        if (end == std::string::npos) break;
        start = end + 1;
      }
      out.push_back(r);
    }
    return out;
  }

 private:
  std::string dir_;
  bool tls_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace qw::test
