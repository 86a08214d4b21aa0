#include "gateway/FilterRequest.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace qw {

namespace {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr size_t kIpHeader = 20;
constexpr size_t kTcpHeader = 20;

// "host[:port]" and "/path" of a text without scheme.
std::pair<std::string_view, std::string_view> SplitHost(std::string_view url) {
  const size_t slash = url.find('/');
  if (slash == std::string_view::npos) return {url, {}};
  return {url.substr(0, slash), url.substr(slash)};
}

std::pair<std::string_view, std::string_view> SplitPort(std::string_view host) {
  const size_t colon = host.find(':');
  if (colon == std::string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

// A host is the entry's or a subdomain of it; a trailing dot (the root) changes nothing.
bool HostCovered(std::string_view entry, std::string_view host) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

// Reads big-endian numbers of a buffer, failing once past its end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Ok() const { return ok_; }
  size_t Left() const { return ok_ ? data_.size() - at_ : 0; }
  uint32_t Number(size_t bytes) {
    if (!Need(bytes)) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(data_[at_ + i]);
    at_ += bytes;
    return v;
  }
  std::string_view Take(size_t bytes) {
    if (!Need(bytes)) return {};
    std::string_view v = data_.substr(at_, bytes);
    at_ += bytes;
    return v;
  }
  void Skip(size_t bytes) { Take(bytes); }

 private:
  bool Need(size_t bytes) {
    if (!ok_ || data_.size() - at_ < bytes) ok_ = false;
    return ok_;
  }
  std::string_view data_;
  size_t at_ = 0;
  bool ok_ = true;
};

std::string ServerNameOfExtension(std::string_view data) {
  Reader r(data);
  size_t list = r.Number(2);
  while (r.Ok() && list >= 3) {
    const uint32_t type = r.Number(1);
    const uint32_t length = r.Number(2);
    std::string_view name = r.Take(length);
    if (!r.Ok()) break;
    if (type == 0) return ascii::LowerCase(std::string(name));
    list -= 3 + length;
  }
  return {};
}

// A method token so far: upper-case letters up to the first blank (or to the end).
bool MethodSoFar(std::string_view text) {
  const std::string_view token = text.substr(0, text.find(' '));
  return !token.empty() && std::all_of(token.begin(), token.end(), ascii::IsUpper);
}

}  // namespace

THeadRead ReadRequestUrl(std::string_view stream, std::string* url) {
  // Most segments are data: they are told apart by their first byte.
  if (stream.empty()) return THeadRead::kMore;
  if (!ascii::IsUpper(stream[0])) return THeadRead::kNone;
  const size_t lineEnd = stream.find("\r\n");
  if (lineEnd == std::string_view::npos)
    return MethodSoFar(stream) ? THeadRead::kMore : THeadRead::kNone;
  const std::string_view first = stream.substr(0, lineEnd);
  const size_t space = first.find(' ');
  if (space == std::string_view::npos || !MethodSoFar(first)) return THeadRead::kNone;
  std::string_view target = first.substr(space + 1);
  const size_t version = target.rfind(" HTTP/");
  if (version == std::string_view::npos) return THeadRead::kNone;
  target = target.substr(0, version);
  const std::string lowerTarget = ascii::LowerCase(std::string(target));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (std::string_view(lowerTarget).starts_with(scheme)) {
      *url = lowerTarget.substr(scheme.size());
      return THeadRead::kName;
    }
  }
  // The headers, each a whole line: a Host line of any case.
  size_t at = lineEnd + 2;
  while (true) {
    const size_t end = stream.find("\r\n", at);
    if (end == std::string_view::npos) return THeadRead::kMore;
    const std::string_view line = stream.substr(at, end - at);
    if (line.empty()) return THeadRead::kNone;  // the head ended without a host
    if (line.size() > 5 && ascii::LowerCase(std::string(line.substr(0, 5))) == "host:") {
      const std::string host = ascii::LowerCase(std::string(ascii::Trim(line.substr(5))));
      if (host.empty()) return THeadRead::kNone;
      *url = host + (target.starts_with('/') ? lowerTarget : "/" + lowerTarget);
      return THeadRead::kName;
    }
    at = end + 2;
  }
}

std::string FilterRequestUrl(std::string_view payload) {
  std::string url;
  return ReadRequestUrl(payload, &url) == THeadRead::kName ? url : std::string();
}

THeadRead ReadTlsServerName(std::string_view stream, std::string* name) {
  // The handshake records' bodies, one after the other: a ClientHello may span records.
  std::string handshake;
  size_t at = 0;
  while (at < stream.size()) {
    const std::string_view header = stream.substr(at, 5);
    if (header[0] != 0x16 || (header.size() > 1 && header[1] != 0x03))
      return THeadRead::kNone;  // not a handshake record
    if (header.size() < 5) break;
    const size_t length = static_cast<uint8_t>(header[3]) << 8 | static_cast<uint8_t>(header[4]);
    handshake.append(stream.substr(at + 5, length));
    at += 5 + length;
  }
  Reader r(handshake);
  const uint32_t type = r.Number(1);
  const size_t length = r.Number(3);
  if (r.Ok() && type != 0x01) return THeadRead::kNone;  // not a ClientHello
  // Whatever fails below is malformed once the whole message is there, else to be continued.
  const THeadRead incomplete =
      r.Ok() && handshake.size() >= 4 + length ? THeadRead::kNone : THeadRead::kMore;
  r.Skip(2 + 32);       // version, random
  r.Skip(r.Number(1));  // session id
  r.Skip(r.Number(2));  // cipher suites
  r.Skip(r.Number(1));  // compression methods
  size_t extensions = r.Number(2);
  while (r.Ok() && extensions >= 4) {
    const uint32_t extension = r.Number(2);
    const uint32_t size = r.Number(2);
    const std::string_view data = r.Take(size);
    if (!r.Ok()) break;
    if (extension == 0) {
      *name = ServerNameOfExtension(data);
      return name->empty() ? THeadRead::kNone : THeadRead::kName;
    }
    extensions -= std::min<size_t>(extensions, 4 + size);
  }
  return r.Ok() ? THeadRead::kNone : incomplete;
}

std::string TlsServerName(std::string_view payload) {
  std::string name;
  return ReadTlsServerName(payload, &name) == THeadRead::kName ? name : std::string();
}

bool FilterEntryCovers(std::string_view entry, std::string_view url, bool hostOnly) {
  const auto [entryHostPort, entryPath] = SplitHost(entry);
  const auto [urlHostPort, urlPath] = SplitHost(url);
  const auto [entryHost, entryPort] = SplitPort(entryHostPort);
  const auto [urlHost, urlPort] = SplitPort(urlHostPort);
  if (!HostCovered(entryHost, urlHost)) return false;
  if (!entryPort.empty() && !hostOnly && entryPort != urlPort) return false;
  if (hostOnly || entryPath.empty() || entryPath == "/") return true;
  return urlPath.starts_with(entryPath);
}

std::string BlockPageText(std::string_view url) {
  // The page goes in one frame: a URL read across segments may be long.
  constexpr size_t kShownUrl = 160;
  const bool cut = url.size() > kShownUrl;
  if (cut) url = url.substr(0, kShownUrl);
  std::string shown;
  for (char c : url) {  // the URL is the device's own text: shown, never markup
    switch (c) {
      case '<':
        shown += "&lt;";
        break;
      case '>':
        shown += "&gt;";
        break;
      case '&':
        shown += "&amp;";
        break;
      case '"':
        shown += "&quot;";
        break;
      default:
        shown += c;
    }
  }
  return "<html><head><title>Blocked</title></head><body><h1>Blocked</h1><p>" + shown +
         (cut ? "..." : "") + "</p></body></html>\r\n";
}

std::vector<uint8_t> BuildBlockAnswer(const TFrameView& request, std::string_view page) {
  if (!request.IsTCP()) return {};
  const bool web = !page.empty();
  std::string text;
  if (web) {
    text = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page);
  }
  const size_t ip = kEthernetHeaderSize;
  const size_t tcp = ip + kIpHeader;
  std::vector<uint8_t> f(tcp + kTcpHeader + text.size(), 0);
  const TMacAddress device = request.SourceMac();
  const TMacAddress ours = request.DestinationMac();
  std::copy(device.begin(), device.end(), f.begin());
  std::copy(ours.begin(), ours.end(), f.begin() + 6);
  WriteWord(&f[12], kEtherTypeIPv4);
  f[ip] = 0x45;
  WriteWord(&f[ip + 2], static_cast<uint16_t>(f.size() - ip));
  WriteWord(&f[ip + 6], 0x4000);  // don't fragment
  f[ip + 8] = 64;
  f[ip + 9] = kProtocolTCP;
  WriteLong(&f[ip + 12], request.DestinationAddress());
  WriteLong(&f[ip + 16], request.SourceAddress());

  const uint8_t* in = request.Data() + request.TransportOffset();
  const uint8_t flags = request.TcpFlags();
  uint32_t consumed = static_cast<uint32_t>(request.Payload().size());
  if (flags & (kTcpSyn | kTcpFin)) ++consumed;
  WriteWord(&f[tcp], request.DestinationPort());
  WriteWord(&f[tcp + 2], request.SourcePort());
  WriteLong(&f[tcp + 4], ReadLong(in + 8));  // where the device expects our data
  WriteLong(&f[tcp + 8], ReadLong(in + 4) + consumed);
  f[tcp + 12] = 5 << 4;
  f[tcp + 13] = web ? (kTcpAck | kTcpPsh | kTcpFin) : (kTcpRst | kTcpAck);
  WriteWord(&f[tcp + 14], web ? 65535 : 0);
  std::copy(text.begin(), text.end(), f.begin() + static_cast<long>(tcp + kTcpHeader));

  TFrameView answer(f.data(), f.size());
  answer.RecomputeIpChecksum();
  answer.RecomputeTransportChecksum();
  return f;
}

}  // namespace qw
