#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommonQuaywise/EnStringList.h"
#include "platform/DateTime.h"
#include "platform/EventLoop.h"
#include "platform/PrintSpooler.h"
#include "platform/ProgramInstance.h"

namespace qw {

// One job known to the print-job engine.
struct TJobElem {
  int32_t JobID = 0;
  TDateTime Added = 0;  // when the engine learnt of it
  std::string Document;
  // Text 123 until a customer is known, then his first name, a blank and his last name.
  std::string UserName;
  std::string PrinterName;
  std::string Host;  // the workstation's name
  bool Colour = false;
  int32_t IDUser = -1;  // -1: no customer, never billed
  int32_t Pages = 0;
  uint8_t State = kKvJobNone;
};

// Print-job billing: watches every printer of the spooler, asks the command server which
// customer is logged on the workstation that sent each job (message 17) and, once the job
// has printed, has its pages charged to him (message 18).
//
// Threads: the engine runs on a thread and an event loop of its own; the spooler's events
// and both requests run there (a request waits on that loop, never on the engine
// thread's, which serves the command server the requests go to). Jobs, LastJobSent,
// PrinterCount and SetOnJobListChanged may be called from any thread.
class TPrinterMonitorEngine {
 public:
  struct TOptions {
    // The spooler; null: the system's (CUPS).
    std::shared_ptr<TPrintSpooler> Spooler;
    // The host's command port, asked at each request; null: 9393 (moved by the test
    // offset).
    std::function<uint16_t()> Port;
    std::chrono::milliseconds PollInterval{1000};
    // While the spooler cannot list its printers, how often it is asked again.
    std::chrono::milliseconds SpoolerRetryInterval{30000};
  };

  // host: the command server to ask. The printers are watched when host is not this
  // computer (GetLocalComputerName) or watchHere is set.
  TPrinterMonitorEngine(bool watchHere, std::string host, TOptions options);
  TPrinterMonitorEngine(bool watchHere, std::string host);
  // Stops the watching and the engine's thread.
  ~TPrinterMonitorEngine();
  TPrinterMonitorEngine(const TPrinterMonitorEngine&) = delete;
  TPrinterMonitorEngine& operator=(const TPrinterMonitorEngine&) = delete;

  // A copy of the job list.
  std::vector<TJobElem> Jobs() const;
  // The id of the last job sent for billing; -1 before the first.
  int32_t LastJobSent() const { return lastJobSent_.load(); }
  // The printers watched; -1 until the spooler listed them.
  int32_t PrinterCount() const { return printerCount_.load(); }
  // Runs on the engine's thread after each change of the job list.
  void SetOnJobListChanged(std::function<void()> notify);

  // The spooler's events, on the engine's thread.
  void JobAdded(const TKvJobInformation& info);
  void JobDeleted(const TKvJobInformation& info);

  // The workstation name of a job's machine name: the text between "(" and ")" (all of
  // it without them), upper case, without backslash pairs; an IPv4 address becomes the
  // name its reverse look-up gives (kept when there is none), and of a dotted name only
  // the part before the first dot is kept, as workstations announce themselves.
  static std::string JobHost(std::string_view machineName);
  // The lines of the two requests; every value stays on its line.
  static std::string WhoIsOnHostRequest(const std::string& host);
  static std::string ChargeRequest(const TJobElem& job);

 private:
  void Start();
  void CreateMonitor();
  TEnStringList Ask(const std::string& request);
  void JobListChanged();

  const std::string host_;
  const bool active_;
  const TOptions options_;
  EventLoop loop_;
  // The engine's thread only.
  std::unique_ptr<TKvPrintersMonitor> monitor_;
  std::unique_ptr<EventLoop::Timer> retry_;
  bool spoolerFailureLogged_ = false;

  mutable std::mutex mutex_;  // guards jobs_ and notify_
  std::vector<TJobElem> jobs_;
  std::function<void()> notify_;
  std::atomic<int32_t> lastJobSent_{-1};
  std::atomic<int32_t> printerCount_{-1};
  std::thread thread_;
};

// The program's print-job engine, created by the engine start.
extern ProgramInstance<TPrinterMonitorEngine> PrinterMonitorEngine;

}  // namespace qw
