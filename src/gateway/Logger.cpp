#include "gateway/Logger.h"

#include <algorithm>

#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/RouterLogLine.h"
#include "datastore/DbValue.h"
#include "platform/AsciiText.h"

namespace qw {
namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;

std::string_view LineAt(std::string_view text, size_t start, size_t& next) {
  size_t end = text.find_first_of("\r\n", start);
  if (end == std::string_view::npos) end = text.size();
  next = end;
  if (next < text.size() && text[next] == '\r') ++next;
  if (next < text.size() && text[next] == '\n') ++next;
  return text.substr(start, end - start);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string TLogger::ExtractRequestUrl(std::string_view payload) {
  size_t next = 0;
  const std::string_view first = LineAt(payload, 0, next);
  if (!first.starts_with("GET ")) return {};
  std::string_view path = first.substr(4);
  path = path.substr(0, path.find(' '));
  while (next < payload.size()) {
    const std::string_view line = LineAt(payload, next, next);
    if (line.empty()) break;  // end of the headers
    if (StartsWithIgnoreCase(line, "host:")) {
      const std::string_view host = ascii::Trim(line.substr(5));
      if (host.empty()) return {};
      return "http://" + std::string(host) + std::string(ascii::Trim(path));
    }
  }
  return {};
}

void TLogger::Add(TLoggedElem elem) {
  if (records_.size() >= kMaxRecords) records_.pop_front();
  records_.push_back(std::move(elem));
}

void TLogger::AnalizeRequest(const TFrameView& frame) {
  try {
    if (!frame.IsTCP() && !frame.IsUDP()) return;
    const bool tcp = frame.IsTCP();
    const uint16_t port = frame.DestinationPort();
    if (LogOnlyHTTP && !(tcp && port == kHttpsPort)) return;
    const uint32_t remote = frame.DestinationAddress();
    if (!records_.empty()) {
      const TLoggedElem& last = records_.back();
      if (last.RemoteAddress == remote && last.DestinationPort == port && last.TCP == tcp) return;
    }
    Add({remote, frame.SourcePort(), port, clock_.Now(), tcp, {}});
  } catch (const std::exception& e) {
    try {
      LogServerError(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[AnalizeRequest Logger]",
                     kLogError);
    } catch (...) {
    }
  }
}

void TLogger::LogUrl(uint32_t remoteAddress, const std::string& url, bool https) {
  const size_t window = std::min(records_.size(), kUrlRepeatWindow);
  for (size_t i = records_.size() - window; i < records_.size(); ++i) {
    if (records_[i].RemoteAddress == remoteAddress && records_[i].Url == url) return;
  }
  Add({remoteAddress, 0, https ? kHttpsPort : kHttpPort, clock_.Now(), true, url});
}

std::string TLogger::DumpText(const TFormatSettings& fs) {
  std::string text;
  for (const TLoggedElem& r : records_) {
    text += DateToStr(r.DateTime, fs) + "*" + TimeToStr(r.DateTime, fs) + "*";
    if (r.DestinationPort == kHttpPort && !r.Url.empty())
      text += r.Url;
    else
      text += IPToStr(r.RemoteAddress) + (r.TCP ? ":TCP" : ":UDP") + ":" +
              std::to_string(r.DestinationPort);
    text += "\r\n";
  }
  records_.clear();
  return text;
}

TRequestInfo TLogger::LogRequestUrl(const TFrameView& frame) {
  TRequestInfo info;
  if (frame.IsTCP()) {
    info.TcpPort = frame.DestinationPort();
    const std::string_view payload = frame.Payload();
    if (payload.empty()) return info;
    if (info.TcpPort != kHttpPort) {
      AnalizeRequest(frame);
      return info;
    }
    info.Url = ExtractRequestUrl(payload);
    if (!info.Url.empty() && info.Url.find("timedata.htm") == std::string::npos &&
        !IsStaticResourceUrl(info.Url) && info.Url.size() < kMaxLoggedUrlLength) {
      if (pending_.size() >= kMaxPendingUrls) pending_.pop_front();
      pending_.push_back({info.Url, frame.DestinationAddress(), frame.SourcePort()});
    }
  } else if (frame.IsUDP()) {
    info.UdpPort = frame.DestinationPort();
    AnalizeRequest(frame);
  }
  return info;
}

void TLogger::LogHttpResponse(const TFrameView& frame) {
  if (!frame.IsTCP() || frame.SourcePort() != kHttpPort) return;
  const std::string_view payload = frame.Payload();
  static constexpr std::string_view kAnswers[] = {"HTTP/1.1 200", "HTTP/1.0 200", "HTTP/1.1 304",
                                                  "HTTP/1.0 304"};
  if (std::none_of(std::begin(kAnswers), std::end(kAnswers),
                   [&](std::string_view a) { return StartsWithIgnoreCase(payload, a); }))
    return;
  const uint32_t remote = frame.SourceAddress();
  const uint16_t port = frame.DestinationPort();
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const TPendingUrl& p) {
    return p.RemoteAddress == remote && p.SourcePort == port;
  });
  if (it == pending_.end()) return;
  if (ascii::FindIgnoreCase(payload, "TEXT/HTML") != std::string_view::npos)
    LogUrl(it->RemoteAddress, it->Url, false);
  pending_.erase(it);
  while (pending_.size() > kPendingAfterMatch) pending_.pop_front();
}

}  // namespace qw
