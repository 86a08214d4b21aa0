#include "platform/PrintSpoolerCups.h"

#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/AsciiText.h"

namespace qw {

namespace {

using Clock = std::chrono::steady_clock;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;
using IppPtr = std::unique_ptr<ipp_t, IppDelete>;

constexpr int kConnectMilliseconds = 5000;
// The spooler's answer is waited for in slices, so that a stop ends the wait soon.
constexpr double kWaitSliceSeconds = 0.5;
constexpr std::array<const char*, 4> kEvents = {"job-created", "job-state-changed", "job-stopped",
                                                "job-completed"};
constexpr std::array<const char*, 8> kJobAttributes = {"job-originating-host-name",
                                                       "job-originating-user-name",
                                                       "job-name",
                                                       "job-impressions-completed",
                                                       "job-k-octets",
                                                       "job-k-octets-processed",
                                                       "print-color-mode",
                                                       "orientation-requested"};

struct Endpoint {
  std::string host;
  int port = 0;
};

Endpoint ParseServer(const std::string& server) {
  if (server.empty()) return {cupsServer(), ippPort()};
  if (server.front() == '/') return {server, 0};
  const size_t colon = server.rfind(':');
  const size_t bracket = server.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || bracket < colon)) {
    if (auto port = ascii::ParseInt32(std::string_view(server).substr(colon + 1));
        port && *port > 0 && *port <= 65535)
      return {server.substr(0, colon), *port};
  }
  return {server, ippPort()};
}

std::string Text(ipp_attribute_t* attr) {
  const char* s = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return s ? s : "";
}

int32_t Integer(ipp_attribute_t* attr) {
  return attr ? ippGetInteger(attr, 0) : 0;
}

// One connection to the spooler and the requests made on it. A request's wait ends after
// kRequestTimeout, or as soon as stop is requested.
class CupsConnection {
 public:
  CupsConnection(const std::string& server, std::stop_token stop) : stop_(std::move(stop)) {
    Endpoint e = ParseServer(server);
    http_.reset(httpConnect2(e.host.c_str(), e.port, nullptr, AF_UNSPEC,
                             HTTP_ENCRYPTION_IF_REQUESTED, 1, kConnectMilliseconds, nullptr));
    if (!http_)
      throw EPrintSpoolerError(fmt::format("cannot connect to {}{}: {}", e.host,
                                           e.port ? ":" + std::to_string(e.port) : "",
                                           cupsLastErrorString()));
    httpSetTimeout(http_.get(), kWaitSliceSeconds, &CupsConnection::OnTimeout, this);
  }

  // The answer to request (which it takes); statuses up to "events complete" are
  // successes. Raises EPrintSpoolerError for other statuses unless notFoundIsEmpty and
  // the status is "not found", which gives an empty answer.
  IppPtr Request(ipp_t* request, bool notFoundIsEmpty = false) {
    slices_ = 0;
    IppPtr answer(cupsDoRequest(http_.get(), request, "/"));
    const ipp_status_t status = answer ? ippGetStatusCode(answer.get()) : cupsLastError();
    if (answer && status <= IPP_STATUS_OK_EVENTS_COMPLETE) return answer;
    if (notFoundIsEmpty && status == IPP_STATUS_ERROR_NOT_FOUND) return IppPtr(ippNew());
    throw EPrintSpoolerError(fmt::format("{} ({})", ippErrorString(status),
                                         ascii::WithoutLineBreaks(cupsLastErrorString())));
  }

  // Requests after this one give up after one slice: a watch ending does not wait long.
  void Hurry() { hurried_ = true; }

 private:
  static int OnTimeout(http_t*, void* data) {
    auto* self = static_cast<CupsConnection*>(data);
    if (self->hurried_ || self->stop_.stop_requested()) return 0;
    const int slices = static_cast<int>(TCupsSpooler::kRequestTimeout.count() / kWaitSliceSeconds);
    return ++self->slices_ < slices ? 1 : 0;
  }

  std::stop_token stop_;
  HttpPtr http_;
  int slices_ = 0;
  bool hurried_ = false;
};

std::string PrinterUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  return uri;
}

void AddUser(ipp_t* request) {
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
}

// A request made as the program's user; the other operation attributes follow.
ipp_t* UserRequest(ipp_op_t op) {
  ipp_t* request = ippNewRequest(op);
  AddUser(request);
  return request;
}

ipp_t* PrinterRequest(ipp_op_t op, const std::string& uri) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  AddUser(request);
  return request;
}

class CupsWatch : public TPrinterWatch {
 public:
  CupsWatch(const std::string& server, const TSpoolerPrinter& printer, std::stop_token stop)
      : connection_(server, std::move(stop)), uri_(PrinterUri(printer.Name)) {
    ipp_t* request = PrinterRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, uri_);
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  static_cast<int>(kEvents.size()), nullptr, kEvents.data());
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(TCupsSpooler::kLease.count()));
    IppPtr answer = connection_.Request(request);
    ipp_attribute_t* id = ippFindAttribute(answer.get(), "notify-subscription-id", IPP_TAG_INTEGER);
    if (!id) throw EPrintSpoolerError("the spooler gave no subscription");
    subscription_ = ippGetInteger(id, 0);
    leased_ = Clock::now();
  }

  ~CupsWatch() override {
    try {
      connection_.Hurry();
      ipp_t* request = PrinterRequest(IPP_OP_CANCEL_SUBSCRIPTION, uri_);
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                    subscription_);
      connection_.Request(request);
    } catch (const std::exception&) {
      // Its lease ends it all the same.
    }
  }

  std::vector<TSpoolerJobEvent> Poll() override {
    if (Clock::now() - leased_ > TCupsSpooler::kLease / 2) Renew();
    ipp_t* request = PrinterRequest(IPP_OP_GET_NOTIFICATIONS, uri_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                  subscription_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", next_);
    IppPtr answer = connection_.Request(request);
    std::vector<TSpoolerJobEvent> events;
    for (ipp_attribute_t* a = ippFirstAttribute(answer.get()); a;) {
      if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION || !ippGetName(a)) {
        a = ippNextAttribute(answer.get());
        continue;
      }
      TSpoolerJobEvent event;
      int32_t sequence = 0;
      std::string kind;
      for (; a && ippGetGroupTag(a) == IPP_TAG_EVENT_NOTIFICATION && ippGetName(a);
           a = ippNextAttribute(answer.get())) {
        const std::string_view name = ippGetName(a);
        if (name == "notify-sequence-number")
          sequence = Integer(a);
        else if (name == "notify-subscribed-event")
          kind = Text(a);
        else if (name == "notify-job-id")
          event.JobID = Integer(a);
        else if (name == "job-state")
          event.State = Integer(a);
        else if (name == "job-name")
          event.Name = Text(a);
        else if (name == "job-impressions-completed")
          event.ImpressionsCompleted = Integer(a);
      }
      if (sequence < next_ || event.JobID <= 0) continue;
      next_ = sequence + 1;
      event.Created = kind == "job-created";
      ReadJob(event);
      events.push_back(std::move(event));
    }
    return events;
  }

 private:
  void Renew() {
    ipp_t* request = PrinterRequest(IPP_OP_RENEW_SUBSCRIPTION, uri_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id",
                  subscription_);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(TCupsSpooler::kLease.count()));
    connection_.Request(request);
    leased_ = Clock::now();
  }

  // The job's attributes now; a job the spooler no longer has keeps the event's.
  void ReadJob(TSpoolerJobEvent& event) {
    IppPtr job;
    try {
      ipp_t* request = PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri_);
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", event.JobID);
      ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                    static_cast<int>(kJobAttributes.size()), nullptr, kJobAttributes.data());
      job = connection_.Request(request);
    } catch (const EPrintSpoolerError&) {
      return;
    }
    ipp_t* j = job.get();
    event.OriginatingHost = Text(ippFindAttribute(j, "job-originating-host-name", IPP_TAG_NAME));
    event.OriginatingUser = Text(ippFindAttribute(j, "job-originating-user-name", IPP_TAG_NAME));
    if (ipp_attribute_t* a = ippFindAttribute(j, "job-name", IPP_TAG_NAME)) event.Name = Text(a);
    if (ipp_attribute_t* a = ippFindAttribute(j, "job-impressions-completed", IPP_TAG_INTEGER))
      event.ImpressionsCompleted = std::max(event.ImpressionsCompleted, Integer(a));
    event.KOctets = Integer(ippFindAttribute(j, "job-k-octets", IPP_TAG_INTEGER));
    event.KOctetsProcessed =
        Integer(ippFindAttribute(j, "job-k-octets-processed", IPP_TAG_INTEGER));
    event.ColorMode = Text(ippFindAttribute(j, "print-color-mode", IPP_TAG_KEYWORD));
    event.Orientation = Integer(ippFindAttribute(j, "orientation-requested", IPP_TAG_ENUM));
  }

  CupsConnection connection_;
  const std::string uri_;
  int32_t subscription_ = 0;
  int32_t next_ = 1;
  Clock::time_point leased_;
};

}  // namespace

std::string DeviceUriWithoutCredentials(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const size_t start = scheme + 3;
  const size_t end = uri.find('/', start);
  const size_t at = uri.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(uri);
  return std::string(uri.substr(0, start)) + std::string(uri.substr(at + 1));
}

TCupsSpooler::TCupsSpooler(std::string server) : server_(std::move(server)) {
  if (server_.empty()) {
    Endpoint e = ParseServer({});
    server_ = e.host.front() == '/' ? e.host : e.host + ":" + std::to_string(e.port);
  }
}

std::vector<TSpoolerPrinter> TCupsSpooler::Printers() {
  static constexpr std::array<const char*, 5> kAttributes = {
      "printer-name", "device-uri", "printer-is-shared", "print-color-mode-default",
      "printer-type"};
  CupsConnection connection(server_, {});
  ipp_t* request = UserRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(kAttributes.size()), nullptr, kAttributes.data());
  // "Not found" is the answer of a spooler without printers.
  IppPtr answer = connection.Request(request, true);

  std::vector<TSpoolerPrinter> printers;
  ipp_attribute_t* a = ippFirstAttribute(answer.get());
  while (a) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) {
      a = ippNextAttribute(answer.get());
      continue;
    }
    TSpoolerPrinter p;
    p.Server = server_;
    int32_t type = 0;
    for (; a && ippGetGroupTag(a) == IPP_TAG_PRINTER && ippGetName(a);
         a = ippNextAttribute(answer.get())) {
      const std::string_view name = ippGetName(a);
      if (name == "printer-name")
        p.Name = Text(a);
      else if (name == "device-uri")
        p.DeviceUri = DeviceUriWithoutCredentials(Text(a));
      else if (name == "printer-is-shared")
        p.Shared = ippGetBoolean(a, 0) != 0;
      else if (name == "print-color-mode-default")
        p.DefaultColorMode = Text(a);
      else if (name == "printer-type")
        type = Integer(a);
    }
    if (!p.Name.empty() && !(type & (CUPS_PRINTER_CLASS | CUPS_PRINTER_IMPLICIT)))
      printers.push_back(std::move(p));
  }
  return printers;
}

std::unique_ptr<TPrinterWatch> TCupsSpooler::Watch(const TSpoolerPrinter& printer,
                                                   std::stop_token stop) {
  return std::make_unique<CupsWatch>(server_, printer, std::move(stop));
}

}  // namespace qw
