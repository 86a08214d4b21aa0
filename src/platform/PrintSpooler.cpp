#include "platform/PrintSpooler.h"

#include <fmt/format.h>

#include <array>

#include "platform/AsciiText.h"
#include "platform/EventLoop.h"

namespace qw {

// --- the job record -------------------------------------------------------------------

uint8_t KvJobState(const TSpoolerJobEvent& event) {
  if (event.Created) return kKvJobAdded;
  switch (event.State) {
    case kSpoolerJobProcessing:
      return kKvJobSpooling;
    case kSpoolerJobHeld:
      return kKvJobPaused;
    case kSpoolerJobStopped:
      return kKvJobError;
    case kSpoolerJobCompleted:
      return kKvJobPrinted;
    default:
      return kKvJobNone;
  }
}

uint8_t KvOrientation(int32_t orientationRequested) {
  return orientationRequested == kSpoolerLandscape ||
                 orientationRequested == kSpoolerReverseLandscape
             ? 1
             : 0;
}

bool KvColour(std::string_view jobColorMode, std::string_view printerDefaultMode) {
  static constexpr std::array<std::string_view, 4> kMonochrome = {"monochrome", "auto-monochrome",
                                                                  "process-monochrome", "bi-level"};
  std::string mode = ascii::LowerCase(ascii::Trim(jobColorMode));
  if (mode.empty()) mode = ascii::LowerCase(ascii::Trim(printerDefaultMode));
  if (mode.empty()) return false;
  for (std::string_view m : kMonochrome)
    if (mode == m) return false;
  return true;
}

TKvJobInformation KvJobInformation(const TKvJobInformation& printerTemplate,
                                   const TSpoolerPrinter& printer, const TSpoolerJobEvent& event) {
  TKvJobInformation info = printerTemplate;
  info.JobID = event.JobID;
  info.State = KvJobState(event);
  info.MachineName = event.OriginatingHost;
  info.UserName = event.OriginatingUser;
  info.Document = event.Name;
  info.PagesPrinted = event.ImpressionsCompleted;
  info.TotalPages = event.ImpressionsCompleted;
  info.BytesPrinted = event.KOctetsProcessed * 1024;
  info.TotalBytes = event.KOctets * 1024;
  info.Copies = 1;
  info.Colour = KvColour(event.ColorMode, printer.DefaultColorMode);
  info.Orientation = KvOrientation(event.Orientation);
  return info;
}

// --- one printer ------------------------------------------------------------------------

TKvPrintMonitor::TKvPrintMonitor(TPrintSpooler& spooler, int32_t index, TSpoolerPrinter printer,
                                 THandOver handOver, TOptions options)
    : spooler_(spooler),
      printer_(std::move(printer)),
      handOver_(std::move(handOver)),
      options_(std::move(options)) {
  template_.PrinterIndex = index;
  template_.PrinterName = printer_.Name;
  template_.PortName = printer_.DeviceUri;
  template_.ServerName = printer_.Server;
  template_.ShareName = printer_.Shared ? printer_.Name : std::string();
}

TKvPrintMonitor::~TKvPrintMonitor() {
  Suspend();
}

void TKvPrintMonitor::Resume() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void TKvPrintMonitor::Suspend() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // also ends the thread's pause
  thread_.join();
  thread_ = std::jthread();
}

bool TKvPrintMonitor::Pause(const std::stop_token& stop, std::chrono::milliseconds time) {
  std::unique_lock lock(pauseMutex_);
  pauseCv_.wait_for(lock, stop, time, [] { return false; });
  return !stop.stop_requested();
}

void TKvPrintMonitor::Run(std::stop_token stop) {
  std::unique_ptr<TPrinterWatch> watch;
  bool failing = false;
  while (!stop.stop_requested()) {
    std::vector<TSpoolerJobEvent> events;
    try {
      if (!watch) watch = spooler_.Watch(printer_, stop);
      events = watch->Poll();
      failing = false;
    } catch (const std::exception& e) {
      watch.reset();
      if (!failing && options_.OnError)
        options_.OnError(fmt::format("Print spooler: the jobs of printer \"{}\" cannot be read: {}",
                                     ascii::WithoutLineBreaks(printer_.Name), e.what()));
      failing = true;
      if (!Pause(stop, options_.RetryInterval)) break;
      continue;
    }
    for (const TSpoolerJobEvent& event : events) {
      TKvJobInformation info = KvJobInformation(template_, printer_, event);
      if (info.State != kKvJobNone) handOver_(std::move(info));
    }
    // More may be waiting right away when this call brought some.
    if (events.empty() && !Pause(stop, options_.PollInterval)) break;
  }
}

// --- every printer ----------------------------------------------------------------------

TKvPrintersMonitor::TKvPrintersMonitor(std::shared_ptr<TPrintSpooler> spooler, EventLoop& target,
                                       TEvents events, TKvPrintMonitor::TOptions options)
    : spooler_(std::move(spooler)),
      target_(target),
      events_(std::move(events)),
      onError_(options.OnError) {
  std::vector<TSpoolerPrinter> printers = spooler_->Printers();
  for (size_t i = 0; i < printers.size(); ++i)
    monitors_.push_back(std::make_unique<TKvPrintMonitor>(
        *spooler_, static_cast<int32_t>(i), std::move(printers[i]),
        [this](TKvJobInformation info) { HandOver(std::move(info)); }, options));
}

TKvPrintersMonitor::~TKvPrintersMonitor() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->alive = false;
    queue_->items.clear();
  }
  monitors_.clear();
}

void TKvPrintersMonitor::SetActive(bool active) {
  active_ = active;
  for (auto& m : monitors_) active ? m->Resume() : m->Suspend();
}

TKvPrintMonitor& TKvPrintersMonitor::Monitor(int32_t index) {
  if (index < 0 || index >= Count())
    throw EKvPrinterMonitorError(fmt::format(
        "TKvPrintMonitor.CreateMonitor: index {} is out of range. Valid indices are {}..{}.", index,
        0, Count() - 1));
  return *monitors_[static_cast<size_t>(index)];
}

void TKvPrintersMonitor::HandOver(TKvJobInformation info) {
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->alive) return;
    queue_->items.push_back(std::move(info));
  }
  target_.Post([queue = queue_, this] {
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->alive) return;
    }
    RaiseQueued();
  });
}

void TKvPrintersMonitor::RaiseQueued() {
  // A handler that waits runs the loop meanwhile: the events behind it wait for it, so
  // that a job is never told finished before its creation was handled.
  if (raising_) return;
  raising_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{raising_};
  for (;;) {
    TKvJobInformation info;
    {
      std::lock_guard lock(queue_->mutex);
      // A stopped loop runs no request: what is left is not raised.
      if (!queue_->alive || queue_->items.empty() || target_.Stopped()) return;
      info = std::move(queue_->items.front());
      queue_->items.pop_front();
    }
    const TJobEvent& event = info.State == kKvJobAdded     ? events_.JobAdded
                             : info.State == kKvJobPrinted ? events_.JobDeleted
                                                           : events_.JobChanged;
    if (!event) continue;
    try {
      event(info);
    } catch (const std::exception& e) {
      if (onError_) onError_(fmt::format("Print job {}: {}", info.JobID, e.what()));
    }
  }
}

}  // namespace qw
