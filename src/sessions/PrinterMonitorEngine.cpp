#include "sessions/PrinterMonitorEngine.h"

#include <algorithm>
#include <optional>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/ReceivedMessage.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "CommonQuaywise/Translator.h"
#include "datastore/TextCodec.h"
#include "platform/AsciiText.h"
#include "platform/FormatSettings.h"
#include "platform/PrintSpoolerCups.h"

namespace qw {

ProgramInstance<TPrinterMonitorEngine> PrinterMonitorEngine("PrinterMonitorEngine");

namespace {

// The customer's name until one is known.
constexpr int kTextNoCustomer = 123;
// Jobs kept in the list; the oldest go first (finished or not, the spooler forgot them).
constexpr size_t kMaxJobs = 1000;
// After a failure of the spooler, a printer's watch is made anew after this pause.
constexpr std::chrono::milliseconds kWatchRetry{5000};

// A value that stays on its line of the request.
std::string Line(std::string_view value) {
  return ascii::WithoutLineBreaks(value);
}

void LogNotice(const std::string& text) {
  LogQuietly(text, kLogNotice);
}

}  // namespace

TPrinterMonitorEngine::TPrinterMonitorEngine(bool watchHere, std::string host, TOptions options)
    : host_(std::move(host)),
      active_(watchHere || !ascii::EqualsIgnoreCase(host_, GetLocalComputerName())),
      options_(std::move(options)),
      loop_(LogLoopError) {
  loop_.Post([this] { Start(); });
  thread_ = std::thread([this] { loop_.Run(); });
}

TPrinterMonitorEngine::TPrinterMonitorEngine(bool watchHere, std::string host)
    : TPrinterMonitorEngine(watchHere, std::move(host), TOptions{}) {}

TPrinterMonitorEngine::~TPrinterMonitorEngine() {
  loop_.Stop();  // also ends a request's wait
  thread_.join();
  // The loop no longer runs: the monitors' last hand-overs are dropped with it.
  monitor_.reset();
  retry_.reset();
}

std::vector<TJobElem> TPrinterMonitorEngine::Jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

void TPrinterMonitorEngine::SetOnJobListChanged(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

void TPrinterMonitorEngine::Start() {
  try {
    CreateMonitor();
  } catch (const EPrintSpoolerError& e) {
    // The spooler may start after this server: it is asked again until it answers.
    if (!spoolerFailureLogged_)
      LogNotice(std::string("No printer is watched yet: the print spooler does not answer (") +
                e.what() + ")");
    spoolerFailureLogged_ = true;
    if (!retry_)
      retry_ = std::make_unique<EventLoop::Timer>(loop_, options_.SpoolerRetryInterval,
                                                  [this] { Start(); });
  }
}

void TPrinterMonitorEngine::CreateMonitor() {
  std::shared_ptr<TPrintSpooler> spooler =
      options_.Spooler ? options_.Spooler : std::make_shared<TCupsSpooler>();
  TKvPrintersMonitor::TEvents events;
  events.JobAdded = [this](const TKvJobInformation& info) { JobAdded(info); };
  events.JobDeleted = [this](const TKvJobInformation& info) { JobDeleted(info); };
  TKvPrintMonitor::TOptions watching;
  watching.PollInterval = options_.PollInterval;
  watching.RetryInterval = kWatchRetry;
  watching.OnError = LogNotice;
  monitor_ = std::make_unique<TKvPrintersMonitor>(spooler, loop_, events, watching);
  retry_.reset();
  if (spoolerFailureLogged_) LogNotice("The print spooler answers: its printers are watched");
  printerCount_ = monitor_->Count();
  monitor_->SetActive(active_);
}

TEnStringList TPrinterMonitorEngine::Ask(const std::string& request) {
  try {
    TReceivedMessage::TOptions o;
    o.Port = options_.Port ? options_.Port() : ListeningPort(kCommandPort);
    o.Loop = &loop_;
    TReceivedMessage message(request, host_, o);
    return message.Values;
  } catch (const std::exception& e) {
    TEnStringList failed;
    failed.Add("ErrorMsg", Line(e.what()));
    return failed;
  }
}

void TPrinterMonitorEngine::JobListChanged() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    notify = notify_;
  }
  if (notify) notify();
}

void TPrinterMonitorEngine::JobAdded(const TKvJobInformation& info) {
  if (info.JobID == 0 || ascii::Trim(info.MachineName).empty()) return;
  // The spooler speaks UTF-8; the server's texts are single-byte.
  TJobElem job;
  job.JobID = info.JobID;
  job.Host = JobHost(Utf8ToCp1252(info.MachineName));
  job.Document = Utf8ToCp1252(info.Document);
  job.PrinterName = Utf8ToCp1252(info.PrinterName);
  job.Added = Now();
  job.State = info.State;
  job.Colour = info.Colour;
  job.UserName = Translate(kTextNoCustomer);

  const TEnStringList reply = Ask(WhoIsOnHostRequest(job.Host));
  if (reply.IndexOfName("ErrorMsg") < 0) {
    // A reply without a customer's number names no one to bill.
    if (auto id = ascii::ParseInt32(ascii::Trim(reply.Values("IDUser"))); id && *id != -1) {
      job.UserName = reply.Values("Name") + " " + reply.Values("LastName");
      job.IDUser = *id;
    }
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > kMaxJobs) jobs_.erase(jobs_.begin());
  }
  JobListChanged();
}

void TPrinterMonitorEngine::JobDeleted(const TKvJobInformation& info) {
  if (info.JobID == lastJobSent_ || info.PagesPrinted < info.TotalPages) return;
  const int32_t copies = info.Copies == 0 ? 1 : info.Copies;
  int32_t pages = info.TotalPages * copies;
  if (pages == 0) pages = info.PagesPrinted * copies;
  if (pages == 0) pages = 1;

  std::optional<TJobElem> billed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(),
                           [&](const TJobElem& j) { return j.JobID == info.JobID; });
    if (it != jobs_.end() && it->State != kKvJobPrinted) {
      it->Pages = pages;
      it->State = kKvJobPrinted;
      billed = *it;
    }
  }
  if (billed) {
    if (billed->IDUser != -1) {
      const TEnStringList reply = Ask(ChargeRequest(*billed));
      if (reply.IndexOfName("ErrorMsg") >= 0) LogNotice(reply.Values("ErrorMsg"));
    }
    lastJobSent_ = info.JobID;
  }
  JobListChanged();
}

std::string TPrinterMonitorEngine::JobHost(std::string_view machineName) {
  std::string host = ascii::UpperCase(ExtractParenthesized(machineName));
  for (size_t p; (p = host.find("\\\\")) != std::string::npos;) host.erase(p, 2);
  if (host.find('.') == std::string::npos) return host;
  if (ParseIPv4(host)) {
    const std::string name = ResolveIPHostName(host);
    if (name.empty()) return host;
    host = ascii::UpperCase(name);
  }
  return host.substr(0, host.find('.'));
}

std::string TPrinterMonitorEngine::WhoIsOnHostRequest(const std::string& host) {
  return "TipoMessaggio=17\r\nHost=" + Line(host);
}

std::string TPrinterMonitorEngine::ChargeRequest(const TJobElem& job) {
  return "TipoMessaggio=18\r\nIDUser=" + std::to_string(job.IDUser) +
         "\r\nJobID=" + std::to_string(job.JobID) + "\r\nPages=" + std::to_string(job.Pages) +
         "\r\nPrinter=" + Line(job.PrinterName) +
         "\r\nColorPrinting=" + (job.Colour ? "True" : "False") + "\r\nHost=" + Line(job.Host) +
         "\r\nDocument=" + Line(job.Document) + "\r\nDataInizio=" + DateToStr(job.Added) +
         "\r\nOraInizio=" + TimeToStr(job.Added) + "\r\n";
}

}  // namespace qw
