#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PrintSpooler.h"

namespace qw::test {

// A print spooler in memory: the test lists its printers and pushes each printer's job
// events, which the printer's watch hands out at its next poll. Thread-safe.
class FakePrintSpooler : public TPrintSpooler {
 public:
  explicit FakePrintSpooler(std::vector<TSpoolerPrinter> printers = {})
      : printers_(std::move(printers)) {}

  // While set, Printers raises as a spooler that does not answer.
  std::atomic<bool> Unreachable{false};

  void SetPrinters(std::vector<TSpoolerPrinter> printers) {
    std::lock_guard lock(mutex_);
    printers_ = std::move(printers);
  }
  void Push(const std::string& printer, TSpoolerJobEvent event) {
    std::lock_guard lock(mutex_);
    state_[printer].events.push_back(std::move(event));
  }
  // The printer's next poll fails, as a spooler that went away.
  void FailNextPoll(const std::string& printer) {
    std::lock_guard lock(mutex_);
    state_[printer].failNext = true;
  }
  // Watches made for the printer so far.
  int Watches(const std::string& printer) {
    std::lock_guard lock(mutex_);
    return state_[printer].watches;
  }
  // Events still waiting for a poll.
  size_t Pending(const std::string& printer) {
    std::lock_guard lock(mutex_);
    return state_[printer].events.size();
  }

  std::vector<TSpoolerPrinter> Printers() override {
    if (Unreachable) throw EPrintSpoolerError("the spooler does not answer");
    std::lock_guard lock(mutex_);
    return printers_;
  }
  std::unique_ptr<TPrinterWatch> Watch(const TSpoolerPrinter& printer, std::stop_token) override {
    std::lock_guard lock(mutex_);
    ++state_[printer.Name].watches;
    return std::make_unique<FakeWatch>(*this, printer.Name);
  }

 private:
  struct PrinterState {
    std::deque<TSpoolerJobEvent> events;
    bool failNext = false;
    int watches = 0;
  };
  class FakeWatch : public TPrinterWatch {
   public:
    FakeWatch(FakePrintSpooler& owner, std::string printer)
        : owner_(owner), printer_(std::move(printer)) {}
    std::vector<TSpoolerJobEvent> Poll() override {
      std::lock_guard lock(owner_.mutex_);
      PrinterState& s = owner_.state_[printer_];
      if (s.failNext) {
        s.failNext = false;
        throw EPrintSpoolerError("the spooler went away");
      }
      std::vector<TSpoolerJobEvent> out(s.events.begin(), s.events.end());
      s.events.clear();
      return out;
    }

   private:
    FakePrintSpooler& owner_;
    const std::string printer_;
  };

  std::mutex mutex_;
  std::vector<TSpoolerPrinter> printers_;
  std::map<std::string, PrinterState> state_;
};

}  // namespace qw::test
