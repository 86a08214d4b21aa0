#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "gateway/PacketHelpers.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"

namespace qw {

// One line of the navigation log: a connection (TCP or UDP destination) or a web page.
struct TLoggedElem {
  uint32_t RemoteAddress = 0;    // host order
  uint16_t SourcePort = 0;       // 0 for pages
  uint16_t DestinationPort = 0;  // 80 or 443 for pages
  TDateTime DateTime = 0;
  bool TCP = false;
  std::string Url;  // pages only
};

// A browser's page request whose answer has not been seen yet.
struct TPendingUrl {
  std::string Url;
  uint32_t RemoteAddress = 0;
  uint16_t SourcePort = 0;  // the device's
};

// What the LAN-side frame handler learns from a customer's request frame.
struct TRequestInfo {
  std::string Url;       // browser GET to port 80 only
  uint16_t TcpPort = 0;  // destination port of a TCP segment, else 0
  uint16_t UdpPort = 0;  // destination port of a UDP datagram, else 0
};

// The navigation log of one customer session: the pages and connections the customer's
// device reached, with date and time, taken as text at logout (DumpText).
//
// Bounds: the log keeps its last kMaxRecords lines (older ones give way), the pending page
// requests their last kMaxPendingUrls; adding compares with at most the last 10 lines.
//
// Not thread-safe: caller holds ServerLock (frame handlers, router log receiver, logout).
class TLogger {
 public:
  static constexpr size_t kMaxRecords = 65536;
  static constexpr size_t kMaxPendingUrls = 64;
  static constexpr size_t kPendingAfterMatch = 10;
  static constexpr size_t kUrlRepeatWindow = 10;
  static constexpr size_t kMaxLoggedUrlLength = 200;

  explicit TLogger(Clock& clock = CurrentClock()) : clock_(clock) {}

  // Only HTTPS connections are logged as connections (the setting of the same name).
  bool LogOnlyHTTP = true;

  // A connection line for a TCP or UDP frame, unless the last line is the same destination
  // and protocol. Failures are logged and swallowed.
  void AnalizeRequest(const TFrameView& frame);
  // A page line, unless the same page on the same address is among the last 10 lines.
  void LogUrl(uint32_t remoteAddress, const std::string& url, bool https);
  // The lines as text, then the log is empty: date*time*URL, or date*time*address:TCP:port.
  std::string DumpText(const TFormatSettings& fs = FormatSettings());

  // A customer's frame towards the internet: page requests become pending, other traffic
  // connection lines. Tells the URL and ports the firewall needs.
  TRequestInfo LogRequestUrl(const TFrameView& frame);
  // An answer from port 80 to a customer: a pending page answered 200 or 304 with an HTML
  // body becomes a page line.
  void LogHttpResponse(const TFrameView& frame);

  // "http://host/path" of a browser GET request ("GET " on the first line, a Host header
  // of any case among the headers); empty otherwise. Pure.
  static std::string ExtractRequestUrl(std::string_view payload);

  const std::deque<TLoggedElem>& Records() const { return records_; }
  const std::deque<TPendingUrl>& PendingUrls() const { return pending_; }

 private:
  void Add(TLoggedElem elem);

  Clock& clock_;
  std::deque<TLoggedElem> records_;
  std::deque<TPendingUrl> pending_;
};

}  // namespace qw
