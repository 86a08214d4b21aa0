#pragma once

#include <chrono>
#include <string>

#include "platform/PrintSpooler.h"

namespace qw {

// The system's print spooler, CUPS, over IPP with libcups.
//
// A printer is watched through a subscription of its own to the job events (created,
// state changed, completed) with the pull delivery of IPP notifications: cupsd keeps the
// events of the subscription and Poll fetches the new ones (cupsd answers at once, it
// does not hold the request until an event comes, so the caller polls at an interval).
// Nothing is missed between two polls. Each event's job is then read whole (originating
// host, title, pages, colour, orientation); a job already gone keeps what the event said.
// The subscription is leased for a while and renewed, so one left behind by a crash
// ends by itself; it is cancelled when the watch ends.
//
// Requests are made as the program's user (root sees every job's names). One connection
// per watch, used by one thread.
class TCupsSpooler : public TPrintSpooler {
 public:
  // server: "host", "host:port" or the path of a local socket; empty: the system's
  // (client.conf or the CUPS_SERVER environment variable, else the local socket).
  explicit TCupsSpooler(std::string server = {});

  std::vector<TSpoolerPrinter> Printers() override;
  std::unique_ptr<TPrinterWatch> Watch(const TSpoolerPrinter& printer,
                                       std::stop_token stop) override;

  // How long one request may wait for the spooler.
  static constexpr std::chrono::seconds kRequestTimeout{10};
  // The lease of a subscription, renewed when half of it has passed.
  static constexpr std::chrono::seconds kLease{600};

  // The server as given, or the system's.
  const std::string& Server() const { return server_; }

 private:
  std::string server_;
};

// A device URI without its user and password part ("smb://u:p@host/q" -> "smb://host/q").
std::string DeviceUriWithoutCredentials(std::string_view uri);

}  // namespace qw
