#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Socket.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

extern char** environ;

namespace qw::test {

// A print spooler of the test's own: a private D-Bus bus, an IPP printer (ippeveprinter,
// colour, taking PDF, "printing" at once) and a private cupsd on loopback (a TCP port and
// a local socket) with the system's default policy, the printer added to it with the
// driverless model. Every file lives in a temporary folder; nothing of the system's
// spooler is touched. Jobs are sent with lp over TCP from loopback, so their computer is
// "localhost".
class PrintSpoolerBed {
 public:
  static constexpr const char* kPrinter = "QwPrinter";

  // Empty when every program is there, else what is missing (for GTEST_SKIP).
  static std::string MissingTools() {
    std::string missing;
    for (const char* tool : {"cupsd", "ippeveprinter", "lpadmin", "lp", "cancel", "dbus-daemon"})
      if (!FindExecutable(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
    if (!std::filesystem::exists("/usr/lib/cups/filter/pdftopdf"))
      missing += std::string(missing.empty() ? "" : ", ") + "pdftopdf (cups-filters)";
    return missing;
  }

  PrintSpoolerBed() {
    // The filters run as another user, which must reach the spool folder.
    ::chmod(dir_.Path().c_str(), 0755);
    for (const char* sub : {"conf", "spool", "cache", "state", "log", "tmp", "printer"})
      std::filesystem::create_directories(dir_ / sub);
    StartBus();
    StartPrinter();
    StartCupsd();
    AddPrinter();
  }
  ~PrintSpoolerBed() {
    cupsd_.reset();
    printer_.reset();
    bus_.reset();
  }

  // The spooler's local socket (what the server is given) and its TCP address.
  std::string Socket() const { return dir_ / "cups.sock"; }
  std::string TcpServer() const { return "127.0.0.1:" + std::to_string(cupsPort_); }
  const TempDir& Dir() const { return dir_; }
  std::string Log() const { return ReadFile(dir_ / "log/error_log"); }

  // Sends a file with lp from loopback; the job's id. options: further lp arguments.
  int Print(const std::string& file, const std::string& title, int copies = 1,
            const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{
        "lp", "-h", TcpServer(), "-d", kPrinter, "-n", std::to_string(copies), "-t", title};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file);
    ProcessResult r = Run(argv);
    const std::string marker = std::string("request id is ") + kPrinter + "-";
    const size_t at = r.output.find(marker);
    if (!r.exited || r.exitCode != 0 || at == std::string::npos)
      throw std::runtime_error("lp failed: " + r.output + r.error);
    return std::stoi(r.output.substr(at + marker.size()));
  }
  void Cancel(int job) {
    ProcessResult r =
        Run({"cancel", "-h", Socket(), std::string(kPrinter) + "-" + std::to_string(job)});
    if (!r.exited || r.exitCode != 0) throw std::runtime_error("cancel failed: " + r.output);
  }

  // A PDF of that many empty A4 pages.
  std::string WritePdf(const std::string& name, int pages) const {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                      " >>");
    for (int i = 0; i < pages; ++i)
      objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> >>");
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
      offsets.push_back(pdf.size());
      pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
      std::string n = std::to_string(o);
      pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    const std::string path = dir_ / name;
    WriteFile(path, pdf);
    return path;
  }

 private:
  static ProcessResult Run(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    return RunProcess(argv, o);
  }

  // A free TCP port on loopback below the ephemeral range.
  static uint16_t FreePort() {
    std::random_device seed;
    std::uniform_int_distribution<int> port(10000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = static_cast<uint16_t>(port(seed));
      try {
        TTcpSocket probe = TTcpSocket::Listen("127.0.0.1", candidate);
      } catch (const std::system_error&) {
        continue;
      }
      return candidate;
    }
    throw std::runtime_error("no free port for the print spooler");
  }

  static bool WaitFor(const std::function<bool()>& ready, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static bool Listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  void StartBus() {
    const std::string socket = dir_ / "bus.sock";
    WriteFile(dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:path=" +
                  socket +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
                  "<allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
                  "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/>"
                  "<allow receive_type=\"signal\"/><allow receive_type=\"method_return\"/>"
                  "<allow receive_type=\"error\"/></policy></busconfig>\n");
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf"), "--nofork"},
        dir_ / "log/bus.txt");
    if (!WaitFor([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(30)))
      throw std::runtime_error("dbus-daemon did not start: " + ReadFile(dir_ / "log/bus.txt"));
  }

  void StartPrinter() {
    printerPort_ = FreePort();
    // Colour (a colour speed), PDF taken as it is, and "printed" as soon as the command
    // ran; no DNS-SD registration; listening on localhost only.
    printer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ippeveprinter", "-r", "off", "-n", "localhost", "-p",
                                 std::to_string(printerPort_), "-d", dir_ / "printer", "-f",
                                 "application/pdf,image/pwg-raster,image/urf", "-s", "60,60", "-c",
                                 "/bin/true", "QwTestPrinter"},
        dir_ / "log/printer.txt",
        std::map<std::string, std::string>{
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "bus.sock")}});
    if (!WaitFor([&] { return Listening(printerPort_); }, std::chrono::seconds(30)))
      throw std::runtime_error("ippeveprinter did not start: " +
                               ReadFile(dir_ / "log/printer.txt"));
  }

  void StartCupsd() {
    cupsPort_ = FreePort();
    const std::string d = dir_.Path();
    WriteFile(dir_ / "conf/cups-files.conf",
              "ServerRoot " + d + "/conf\nRequestRoot " + d + "/spool\nCacheDir " + d +
                  "/cache\nStateDir " + d + "/state\nTempDir " + d + "/tmp\nAccessLog " + d +
                  "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                  "/log/page_log\nSystemGroup root lpadmin\nPeerCred on\n");
    // The policy is the system's default one.
    WriteFile(dir_ / "conf/cupsd.conf",
              "LogLevel debug\nListen 127.0.0.1:" + std::to_string(cupsPort_) + "\nListen " +
                  Socket() + "\nPrintcap " + d +
                  "/state/printcap\nBrowsing Off\n"
                  "DefaultAuthType Basic\nWebInterface No\n"
                  "<Location />\n  Order allow,deny\n</Location>\n"
                  "<Location /admin>\n  Order allow,deny\n</Location>\n"
                  "<Policy default>\n"
                  "  JobPrivateAccess default\n  JobPrivateValues default\n"
                  "  SubscriptionPrivateAccess default\n  SubscriptionPrivateValues default\n"
                  "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n    Order deny,allow\n"
                  "  </Limit>\n"
                  "  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs "
                  "Set-Job-Attributes Create-Job-Subscription Renew-Subscription "
                  "Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job "
                  "Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job>\n"
                  "    Require user @OWNER @SYSTEM\n    Order deny,allow\n  </Limit>\n"
                  "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class "
                  "CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices>\n"
                  "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n"
                  "  </Limit>\n"
                  "  <Limit Cancel-Job CUPS-Authenticate-Job>\n"
                  "    Require user @OWNER @SYSTEM\n    Order deny,allow\n  </Limit>\n"
                  "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                  "</Policy>\n");
    cupsd_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"cupsd", "-f", "-c", dir_ / "conf/cupsd.conf", "-s",
                                 dir_ / "conf/cups-files.conf"},
        dir_ / "log/cupsd.txt");
    if (!WaitFor([&] { return Listening(cupsPort_) && std::filesystem::exists(Socket()); },
                 std::chrono::seconds(30)))
      throw std::runtime_error("cupsd did not start: " + ReadFile(dir_ / "log/cupsd.txt") + Log());
  }

  void AddPrinter() {
    ProcessResult r =
        Run({"lpadmin", "-h", Socket(), "-p", kPrinter, "-E", "-v",
             "ipp://localhost:" + std::to_string(printerPort_) + "/ipp/print", "-m", "everywhere"});
    if (!r.exited || r.exitCode != 0)
      throw std::runtime_error("lpadmin failed: " + r.output + Log());
  }

  TempDir dir_;
  uint16_t printerPort_ = 0;
  uint16_t cupsPort_ = 0;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> printer_;
  std::unique_ptr<ChildProcess> cupsd_;
};

}  // namespace qw::test
