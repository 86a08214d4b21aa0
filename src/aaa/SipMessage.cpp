#include "aaa/SipMessage.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "platform/AsciiText.h"

namespace qw {

namespace {

using namespace sip;

// Known header names: full form, compact form (RFC 3261 §7.3.3 and later RFCs), and whether
// the header holds a comma-separated list. Index 0 stands for every other name.
struct THeaderName {
  std::string_view Full;
  char Compact;
  bool List;
};

enum HeaderId : uint8_t {
  kOtherHeader,
  kVia,
  kFrom,
  kTo,
  kCallId,
  kCSeqHeader,
  kContact,
  kContentLength,
  kContentType,
  kMaxForwardsHeader,
  kRoute,
  kRecordRoute,
  kHeaderCount = 40,
};

constexpr THeaderName kNames[] = {
    {"", 0, false},
    {"Via", 'v', true},
    {"From", 'f', false},
    {"To", 't', false},
    {"Call-ID", 'i', false},
    {"CSeq", 0, false},
    {"Contact", 'm', true},
    {"Content-Length", 'l', false},
    {"Content-Type", 'c', false},
    {"Max-Forwards", 0, false},
    {"Route", 0, true},
    {"Record-Route", 0, true},
    {"Content-Encoding", 'e', true},
    {"Subject", 's', false},
    {"Supported", 'k', true},
    {"Expires", 0, false},
    {"Authorization", 0, false},
    {"Proxy-Authorization", 0, false},
    {"WWW-Authenticate", 0, false},
    {"Proxy-Authenticate", 0, false},
    {"Date", 0, false},
    {"Allow", 0, true},
    {"Require", 0, true},
    {"Proxy-Require", 0, true},
    {"Unsupported", 0, true},
    {"Accept", 0, true},
    {"Accept-Encoding", 0, true},
    {"Accept-Language", 0, true},
    {"Path", 0, true},
    {"Service-Route", 0, true},
    {"Event", 'o', false},               // RFC 6665
    {"Allow-Events", 'u', true},         // RFC 6665
    {"Refer-To", 'r', false},            // RFC 3515
    {"Referred-By", 'b', false},         // RFC 3892
    {"Session-Expires", 'x', false},     // RFC 4028
    {"Accept-Contact", 'a', true},       // RFC 3841
    {"Reject-Contact", 'j', true},       // RFC 3841
    {"Request-Disposition", 'd', true},  // RFC 3841
    {"Identity", 'y', false},            // RFC 8224
    {"Identity-Info", 'n', false},       // RFC 4474
};
static_assert(std::size(kNames) == kHeaderCount);

using ascii::IsAlnum;
using ascii::IsAlpha;
using ascii::IsDigit;

bool EqualNoCase(std::string_view a, std::string_view b) {
  return ascii::EqualsIgnoreCase(a, b);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

uint8_t HeaderIdOf(std::string_view name) {
  if (name.size() == 1) {
    char c = ascii::ToLower(name[0]);
    for (uint8_t i = 1; i < kHeaderCount; ++i) {
      if (kNames[i].Compact == c) return i;
    }
    return kOtherHeader;
  }
  for (uint8_t i = 1; i < kHeaderCount; ++i) {
    if (EqualNoCase(kNames[i].Full, name)) return i;
  }
  return kOtherHeader;
}

bool IsWsp(char c) {
  return c == ' ' || c == '\t';
}
// RFC 3261 §25.1 token.
bool IsTokenChar(char c) {
  return IsAlnum(c) || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}
bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}
// Bytes that never belong in a head: controls other than HTAB, and DEL.
bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 32 && c != '\t') || u == 127;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsWsp(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWsp(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at most maxDigits of them (leading zeros count), below limit.
std::optional<uint32_t> ParseNumber(std::string_view text, size_t maxDigits, uint64_t limit) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Digits of any count, their value capped at cap.
std::optional<uint64_t> ParseCappedNumber(std::string_view text, uint64_t cap) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), cap);
  }
  return value;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  auto n = ParseNumber(text, 5, 65535);
  if (!n) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// A header value with its folds joined: the blanks around each CR LF become one blank, and
// the blanks at both ends go.
std::string Unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      while (!out.empty() && IsWsp(out.back())) out.pop_back();
      i += 2;
      while (i < raw.size() && IsWsp(raw[i])) ++i;
      out += ' ';
    } else {
      out += raw[i++];
    }
  }
  return std::string(TrimBlanks(out));
}

// The length of the quoted string at the start of text (quotes included), or npos when it
// does not close.
size_t QuotedLength(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The values of a list: split at the commas outside quoted strings and angle brackets, each
// trimmed, empty ones skipped.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  bool angle = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || (text[i] == ',' && !angle)) {
      std::string_view item = TrimBlanks(text.substr(start, i - start));
      if (!item.empty()) out.emplace_back(item);
      start = i + 1;
    } else if (text[i] == '"') {
      size_t n = QuotedLength(text.substr(i));
      if (n == std::string_view::npos) {
        i = text.size() - 1;  // the rest is one value
      } else {
        i += n - 1;
      }
    } else if (text[i] == '<') {
      angle = true;
    } else if (text[i] == '>') {
      angle = false;
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

void CheckName(std::string_view name) {
  if (!IsToken(name)) throw std::invalid_argument("SIP header name is not a token");
}

void CheckText(std::string_view text, const char* what) {
  if (std::any_of(text.begin(), text.end(), IsControl)) {
    throw std::invalid_argument(std::string(what) + " holds a control byte");
  }
}

// Parameters after a header value's main part (LWS allowed around ";" and "="):
//   *( ";" name [ "=" ( token-ish / quoted-string ) ] )
bool ParseHeaderParams(std::string_view text, TSipParams& params) {
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && IsWsp(text[i])) ++i;
  };
  while (true) {
    skipBlanks();
    if (i == text.size()) return true;
    if (text[i] != ';') return false;
    ++i;
    skipBlanks();
    size_t nameStart = i;
    while (i < text.size() && IsTokenChar(text[i])) ++i;
    if (i == nameStart) return false;
    std::string name(text.substr(nameStart, i - nameStart));
    skipBlanks();
    if (i < text.size() && text[i] == '=') {
      ++i;
      skipBlanks();
      size_t valueStart = i;
      if (i < text.size() && text[i] == '"') {
        size_t n = QuotedLength(text.substr(i));
        if (n == std::string_view::npos) return false;
        i += n;
      } else {
        while (i < text.size() && text[i] != ';' && !IsWsp(text[i]) && text[i] != ',' &&
               text[i] != '"') {
          ++i;
        }
        if (i == valueStart) return false;
      }
      params.Items().push_back(
          {std::move(name), std::string(text.substr(valueStart, i - valueStart))});
    } else {
      params.Items().push_back({std::move(name), std::nullopt});
    }
  }
}

// A host of a URI or a Via: a name or IPv4 address (letters, digits, "-", ".", "_"), or an
// IPv6 reference in brackets. Its length in text, 0 when there is none.
size_t HostLength(std::string_view text) {
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close < 3) return 0;
    for (size_t i = 1; i < close; ++i) {
      char c = text[i];
      if (!(ascii::HexDigitValue(c) >= 0 || c == ':' || c == '.')) return 0;
    }
    return close + 1;
  }
  // A name or address starts with a letter or digit.
  if (text.empty() || !IsAlnum(text[0])) return 0;
  size_t i = 0;
  while (i < text.size() &&
         (IsAlnum(text[i]) || text[i] == '-' || text[i] == '.' || text[i] == '_')) {
    ++i;
  }
  return i;
}

// Bytes a URI never holds: blanks, brackets, quotes and controls.
bool IsUriByte(char c) {
  return !(IsWsp(c) || IsControl(c) || c == '<' || c == '>' || c == '"');
}

}  // namespace

// ---------------------------------------------------------------- reasons and methods

const char* SipMalformedText(TSipMalformed reason) {
  switch (reason) {
    case TSipMalformed::kNone:
      return "well formed";
    case TSipMalformed::kEmpty:
      return "empty datagram";
    case TSipMalformed::kTooLong:
      return "longer than a datagram";
    case TSipMalformed::kNoEndOfHead:
      return "no empty line after the head";
    case TSipMalformed::kBareLineBreak:
      return "CR or LF alone in the head";
    case TSipMalformed::kControlByte:
      return "control byte in the head";
    case TSipMalformed::kBadRequestLine:
      return "request line is not method, URI and version";
    case TSipMalformed::kBadMethod:
      return "method is not a token";
    case TSipMalformed::kBadVersion:
      return "version other than SIP/2.0";
    case TSipMalformed::kBadStatusLine:
      return "malformed status line";
    case TSipMalformed::kBadStatusCode:
      return "status code outside 100 to 699";
    case TSipMalformed::kFoldBeforeHeader:
      return "continuation line before any header";
    case TSipMalformed::kHeaderWithoutColon:
      return "header line without a colon";
    case TSipMalformed::kBadHeaderName:
      return "header name is not a token";
    case TSipMalformed::kRepeatedHeader:
      return "From, To, Call-ID, CSeq, Max-Forwards or Content-Length given twice";
    case TSipMalformed::kNoVia:
      return "no Via";
    case TSipMalformed::kNoFrom:
      return "no From";
    case TSipMalformed::kNoTo:
      return "no To";
    case TSipMalformed::kNoCallId:
      return "no Call-ID";
    case TSipMalformed::kNoCSeq:
      return "no CSeq";
    case TSipMalformed::kBadCSeq:
      return "CSeq is not a number and a method";
    case TSipMalformed::kCSeqMethodMismatch:
      return "CSeq method differs from the request's";
    case TSipMalformed::kBadMaxForwards:
      return "Max-Forwards is not a number from 0 to 255";
    case TSipMalformed::kBadContentLength:
      return "Content-Length is not a number";
    case TSipMalformed::kShortBody:
      return "body shorter than Content-Length";
  }
  return "unknown";
}

TSipMethod SipMethodOf(std::string_view method) {
  static constexpr std::pair<std::string_view, TSipMethod> kMethods[] = {
      {"INVITE", TSipMethod::kInvite},
      {"ACK", TSipMethod::kAck},
      {"BYE", TSipMethod::kBye},
      {"CANCEL", TSipMethod::kCancel},
      {"REGISTER", TSipMethod::kRegister},
      {"OPTIONS", TSipMethod::kOptions},
      {"SUBSCRIBE", TSipMethod::kSubscribe},
      {"NOTIFY", TSipMethod::kNotify},
      {"MESSAGE", TSipMethod::kMessage},
      {"INFO", TSipMethod::kInfo},
      {"REFER", TSipMethod::kRefer},
      {"PRACK", TSipMethod::kPrack},
      {"UPDATE", TSipMethod::kUpdate},
      {"PUBLISH", TSipMethod::kPublish},
  };
  for (const auto& [name, id] : kMethods) {
    if (name == method) return id;
  }
  return TSipMethod::kOther;
}

std::string SipUnquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

std::string SipQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---------------------------------------------------------------- parameters

bool TSipParams::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const TParam& p) { return EqualNoCase(p.Name, name); });
}

std::string TSipParams::Get(std::string_view name) const {
  for (const TParam& p : items_) {
    if (EqualNoCase(p.Name, name)) return p.Value.value_or("");
  }
  return "";
}

void TSipParams::Set(std::string_view name, std::optional<std::string> value) {
  CheckName(name);
  if (value) CheckText(*value, "SIP parameter");
  for (TParam& p : items_) {
    if (EqualNoCase(p.Name, name)) {
      p.Value = std::move(value);
      return;
    }
  }
  items_.push_back({std::string(name), std::move(value)});
}

size_t TSipParams::Remove(std::string_view name) {
  return std::erase_if(items_, [&](const TParam& p) { return EqualNoCase(p.Name, name); });
}

std::string TSipParams::ToText() const {
  std::string out;
  for (const TParam& p : items_) {
    out += ';';
    out += p.Name;
    if (p.Value) out += '=' + *p.Value;
  }
  return out;
}

// ---------------------------------------------------------------- URI

bool TSipUri::IsSip() const {
  return EqualNoCase(Scheme, "sip") || EqualNoCase(Scheme, "sips");
}

std::string TSipUri::ToText() const {
  std::string out = Scheme + ':';
  if (!IsSip()) return out + Opaque;
  if (!User.empty() || Password) {
    out += User;
    if (Password) out += ':' + *Password;
    out += '@';
  }
  out += Host;
  if (Port) out += ':' + std::to_string(*Port);
  out += Params.ToText();
  if (!Headers.empty()) out += '?' + Headers;
  return out;
}

std::optional<TSipUri> ParseSipUri(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), IsUriByte)) return std::nullopt;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return std::nullopt;
  TSipUri uri;
  uri.Scheme = text.substr(0, colon);
  for (char c : uri.Scheme) {
    if (!(IsAlnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!uri.IsSip()) {
    if (rest.empty()) return std::nullopt;
    uri.Opaque = rest;
    return uri;
  }
  // "@" appears unescaped nowhere else in a SIP URI, so the first one ends the user part.
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    size_t pw = userInfo.find(':');
    uri.User = userInfo.substr(0, pw);
    if (pw != std::string_view::npos) uri.Password = std::string(userInfo.substr(pw + 1));
    if (uri.User.empty()) return std::nullopt;
    rest.remove_prefix(at + 1);
  }
  size_t hostLength = HostLength(rest);
  if (hostLength == 0) return std::nullopt;
  uri.Host = rest.substr(0, hostLength);
  rest.remove_prefix(hostLength);
  if (!rest.empty() && rest[0] == ':') {
    size_t end = std::min(rest.find_first_of(";?"), rest.size());
    uri.Port = ParsePort(rest.substr(1, end - 1));
    if (!uri.Port) return std::nullopt;
    rest.remove_prefix(end);
  }
  while (!rest.empty() && rest[0] == ';') {
    size_t end = std::min(rest.find_first_of(";?", 1), rest.size());
    std::string_view param = rest.substr(1, end - 1);
    size_t eq = param.find('=');
    std::string_view name = param.substr(0, eq);
    if (name.empty()) return std::nullopt;
    if (eq == std::string_view::npos) {
      uri.Params.Items().push_back({std::string(name), std::nullopt});
    } else {
      uri.Params.Items().push_back({std::string(name), std::string(param.substr(eq + 1))});
    }
    rest.remove_prefix(end);
  }
  if (!rest.empty()) {
    if (rest[0] != '?') return std::nullopt;
    uri.Headers = rest.substr(1);
  }
  return uri;
}

// ---------------------------------------------------------------- name-addr

std::string TSipNameAddr::ToText() const {
  if (Star) return "*";
  std::string out = DisplayName;
  if (!out.empty()) out += ' ';
  return out + '<' + Uri.ToText() + '>' + Params.ToText();
}

std::optional<TSipNameAddr> ParseSipNameAddr(std::string_view text) {
  text = TrimBlanks(text);
  TSipNameAddr na;
  if (text == "*") {
    na.Star = true;
    return na;
  }
  size_t lt = std::string_view::npos;
  if (!text.empty() && text[0] == '"') {
    size_t n = QuotedLength(text);
    if (n == std::string_view::npos) return std::nullopt;
    na.DisplayName = text.substr(0, n);
    std::string_view after = text.substr(n);
    size_t i = 0;
    while (i < after.size() && IsWsp(after[i])) ++i;
    if (i == after.size() || after[i] != '<') return std::nullopt;
    lt = n + i;
  } else {
    lt = text.find('<');
    if (lt != std::string_view::npos) {
      std::string_view display = TrimBlanks(text.substr(0, lt));
      // Tokens and blanks; bytes above 127 too, which some phones send unquoted.
      for (char c : display) {
        if (!IsTokenChar(c) && !IsWsp(c) && static_cast<unsigned char>(c) < 128) {
          return std::nullopt;
        }
      }
      na.DisplayName = display;
    }
  }
  std::string_view uriText;
  std::string_view rest;
  if (lt != std::string_view::npos) {
    size_t gt = text.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    uriText = text.substr(lt + 1, gt - lt - 1);
    rest = text.substr(gt + 1);
  } else {
    // RFC 3261 §20.10: without brackets the parameters after the URI are the header's.
    na.Angle = false;
    size_t end = std::min(text.find_first_of("; \t"), text.size());
    uriText = text.substr(0, end);
    rest = text.substr(end);
  }
  auto uri = ParseSipUri(uriText);
  if (!uri || !ParseHeaderParams(rest, na.Params)) return std::nullopt;
  na.Uri = std::move(*uri);
  return na;
}

// ---------------------------------------------------------------- Via and CSeq

std::optional<uint16_t> TSipVia::Rport() const {
  for (const auto& p : Params.Items()) {
    if (EqualNoCase(p.Name, "rport")) return p.Value ? ParsePort(*p.Value) : std::nullopt;
  }
  return std::nullopt;
}

std::string TSipVia::ToText() const {
  std::string out = Protocol + '/' + Version + '/' + Transport + ' ' + Host;
  if (Port) out += ':' + std::to_string(*Port);
  return out + Params.ToText();
}

std::optional<TSipVia> ParseSipVia(std::string_view text) {
  size_t i = 0;
  auto skipBlanks = [&] {
    size_t from = i;
    while (i < text.size() && IsWsp(text[i])) ++i;
    return i > from;
  };
  auto token = [&]() -> std::optional<std::string> {
    size_t from = i;
    while (i < text.size() && IsTokenChar(text[i])) ++i;
    if (i == from) return std::nullopt;
    return std::string(text.substr(from, i - from));
  };
  auto slash = [&] {
    skipBlanks();
    if (i == text.size() || text[i] != '/') return false;
    ++i;
    skipBlanks();
    return true;
  };
  TSipVia via;
  skipBlanks();
  auto protocol = token();
  if (!protocol || !slash()) return std::nullopt;
  auto version = token();
  if (!version || !slash()) return std::nullopt;
  auto transport = token();
  if (!transport || !skipBlanks()) return std::nullopt;
  via.Protocol = *protocol;
  via.Version = *version;
  via.Transport = *transport;
  size_t hostLength = HostLength(text.substr(i));
  if (hostLength == 0) return std::nullopt;
  via.Host = text.substr(i, hostLength);
  i += hostLength;
  skipBlanks();
  if (i < text.size() && text[i] == ':') {
    ++i;
    skipBlanks();
    size_t from = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    via.Port = ParsePort(text.substr(from, i - from));
    if (!via.Port) return std::nullopt;
  }
  if (!ParseHeaderParams(text.substr(i), via.Params)) return std::nullopt;
  return via;
}

std::string TSipCSeq::ToText() const {
  return std::to_string(Number) + ' ' + Method;
}

std::optional<TSipCSeq> ParseSipCSeq(std::string_view text) {
  text = TrimBlanks(text);
  size_t digits = 0;
  while (digits < text.size() && IsDigit(text[digits])) ++digits;
  auto number = ParseNumber(text.substr(0, digits), 10, kMaxCSeq);
  if (!number) return std::nullopt;
  std::string_view method = TrimBlanks(text.substr(digits));
  if (method.size() == text.size() - digits || !IsToken(method)) return std::nullopt;
  return TSipCSeq{*number, std::string(method)};
}

// ---------------------------------------------------------------- the parser

struct TSipParser {
  static TSipMalformed ParseStartLine(std::string_view line, TSipMessage& m);
  static TSipMalformed ParseHead(std::string_view head, TSipMessage& m);
  static TSipMalformed CheckHead(TSipMessage& m, std::optional<size_t>& contentLength);
};

TSipMalformed TSipParser::ParseStartLine(std::string_view line, TSipMessage& m) {
  m.startLine_ = line;
  if (StartsWithNoCase(line, "SIP/")) {
    // RFC 3261 §7.2: SIP-Version SP Status-Code SP Reason-Phrase
    m.isRequest_ = false;
    size_t sp = line.find(' ');
    if (!EqualNoCase(line.substr(0, sp), "SIP/2.0")) return TSipMalformed::kBadVersion;
    if (sp == std::string_view::npos) return TSipMalformed::kBadStatusLine;
    std::string_view rest = line.substr(sp + 1);
    // A missing reason phrase is taken as an empty one.
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) {
      return TSipMalformed::kBadStatusLine;
    }
    auto code = ParseNumber(rest.substr(0, 3), 3, 999);
    if (!code) return TSipMalformed::kBadStatusLine;
    if (*code < 100 || *code > 699) return TSipMalformed::kBadStatusCode;
    m.version_ = line.substr(0, sp);
    m.statusCode_ = static_cast<int>(*code);
    m.reason_ = rest.size() > 3 ? rest.substr(4) : std::string_view();
    return TSipMalformed::kNone;
  }
  // RFC 3261 §7.1: Method SP Request-URI SP SIP-Version
  m.isRequest_ = true;
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return TSipMalformed::kBadRequestLine;
  std::string_view uri = line.substr(first + 1, last - first - 1);
  if (uri.empty() || uri.find(' ') != std::string_view::npos) {
    return TSipMalformed::kBadRequestLine;
  }
  std::string_view method = line.substr(0, first);
  if (!IsToken(method)) return TSipMalformed::kBadMethod;
  std::string_view version = line.substr(last + 1);
  if (!EqualNoCase(version, "SIP/2.0")) return TSipMalformed::kBadVersion;
  m.method_ = method;
  m.requestUri_ = uri;
  m.version_ = version;
  return TSipMalformed::kNone;
}

TSipMalformed TSipParser::ParseHead(std::string_view head, TSipMessage& m) {
  // head: every line with its CR LF, the empty line excluded.
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\r') {
      if (i + 1 == head.size() || head[i + 1] != '\n') return TSipMalformed::kBareLineBreak;
      ++i;
    } else if (c == '\n') {
      return TSipMalformed::kBareLineBreak;
    } else if (IsControl(c)) {
      return TSipMalformed::kControlByte;
    }
  }
  size_t eol = head.find("\r\n");
  if (auto r = ParseStartLine(head.substr(0, eol), m); r != TSipMalformed::kNone) return r;

  m.source_ = head;
  std::string_view src = m.source_;
  TSipMessage::TLine* current = nullptr;
  for (size_t at = eol + 2; at < src.size();) {
    size_t end = src.find("\r\n", at);
    std::string_view line = src.substr(at, end - at);
    if (IsWsp(line[0])) {
      // RFC 3261 §7.3.1: a line starting with a blank continues the header above.
      if (current == nullptr) return TSipMalformed::kFoldBeforeHeader;
      current->Length = static_cast<uint32_t>(end - current->Begin);
    } else {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return TSipMalformed::kHeaderWithoutColon;
      size_t nameEnd = colon;
      while (nameEnd > 0 && IsWsp(line[nameEnd - 1])) --nameEnd;
      std::string_view name = line.substr(0, nameEnd);
      if (!IsToken(name)) return TSipMalformed::kBadHeaderName;
      size_t value = colon + 1;
      while (value < line.size() && IsWsp(line[value])) ++value;
      TSipMessage::TLine l;
      l.Id = HeaderIdOf(name);
      l.Begin = static_cast<uint32_t>(at);
      l.Length = static_cast<uint32_t>(line.size());
      l.NameLength = static_cast<uint32_t>(nameEnd);
      l.ValueBegin = static_cast<uint32_t>(value);
      m.lines_.push_back(std::move(l));
      current = &m.lines_.back();
    }
    at = end + 2;
  }
  return TSipMalformed::kNone;
}

TSipMalformed TSipParser::CheckHead(TSipMessage& m, std::optional<size_t>& contentLength) {
  size_t count[kHeaderCount] = {};
  for (const auto& line : m.lines_) ++count[line.Id];
  for (uint8_t id : {kFrom, kTo, kCallId, kCSeqHeader, kMaxForwardsHeader, kContentLength}) {
    if (count[id] > 1) return TSipMalformed::kRepeatedHeader;
  }
  auto present = [&](std::string_view name) {
    auto v = m.HeaderValue(name);
    return v && !v->empty();
  };
  if (!present("Via")) return TSipMalformed::kNoVia;
  if (!present("From")) return TSipMalformed::kNoFrom;
  if (!present("To")) return TSipMalformed::kNoTo;
  if (!present("Call-ID")) return TSipMalformed::kNoCallId;
  if (!present("CSeq")) return TSipMalformed::kNoCSeq;
  auto cseq = m.CSeq();
  if (!cseq) return TSipMalformed::kBadCSeq;
  if (m.isRequest_ && cseq->Method != m.method_) return TSipMalformed::kCSeqMethodMismatch;
  if (count[kMaxForwardsHeader] && !m.MaxForwards()) return TSipMalformed::kBadMaxForwards;
  if (count[kContentLength]) {
    // Any count of digits: a length beyond the datagram is a short body, not a bad number.
    auto n = ParseCappedNumber(*m.HeaderValue("Content-Length"), kMaxDatagram + 1);
    if (!n) return TSipMalformed::kBadContentLength;
    contentLength = static_cast<size_t>(*n);
  }
  return TSipMalformed::kNone;
}

TSipVerdict TSipParseResult::Verdict() const {
  if (Reason == TSipMalformed::kNone) return TSipVerdict::kHandle;
  if (Reason == TSipMalformed::kShortBody && Message.IsRequest()) {
    return TSipVerdict::kAnswerBadRequest;
  }
  return TSipVerdict::kDrop;
}

TSipParseResult ParseSipDatagram(std::string_view datagram) {
  TSipParseResult result;
  auto fail = [&](TSipMalformed reason) {
    result.Reason = reason;
    result.Message = TSipMessage();
    return std::move(result);
  };
  if (datagram.size() > kMaxDatagram) return fail(TSipMalformed::kTooLong);
  // RFC 3261 §7.5 and RFC 5626 keep-alives: empty lines before the start line are skipped.
  size_t start = 0;
  while (start + 1 < datagram.size() && datagram[start] == '\r' && datagram[start + 1] == '\n') {
    start += 2;
  }
  if (start == datagram.size()) return fail(TSipMalformed::kEmpty);
  size_t headEnd = datagram.find("\r\n\r\n", start);
  if (headEnd == std::string_view::npos) return fail(TSipMalformed::kNoEndOfHead);
  std::string_view head = datagram.substr(start, headEnd + 2 - start);
  TSipMessage& m = result.Message;
  if (auto r = TSipParser::ParseHead(head, m); r != TSipMalformed::kNone) return fail(r);
  std::optional<size_t> contentLength;
  if (auto r = TSipParser::CheckHead(m, contentLength); r != TSipMalformed::kNone) {
    return fail(r);
  }
  std::string_view body = datagram.substr(headEnd + 4);
  if (contentLength) {
    // RFC 3261 §18.3: bytes past Content-Length are dropped; fewer are an error.
    if (*contentLength > body.size()) {
      m.SetBody(std::string(body));
      result.Reason = TSipMalformed::kShortBody;
      return result;
    }
    result.DroppedBytes = body.size() - *contentLength;
    body = body.substr(0, *contentLength);
  }
  m.SetBody(std::string(body));
  return result;
}

// ---------------------------------------------------------------- the message

TSipMessage TSipMessage::MakeRequest(std::string_view method, std::string_view requestUri) {
  TSipMessage m;
  m.SetMethod(method);
  m.SetRequestUri(requestUri);
  return m;
}

TSipMessage TSipMessage::MakeResponse(int statusCode, std::string_view reasonPhrase) {
  if (statusCode < 100 || statusCode > 699) {
    throw std::invalid_argument("SIP status code outside 100 to 699");
  }
  CheckText(reasonPhrase, "SIP reason phrase");
  TSipMessage m;
  m.isRequest_ = false;
  m.statusCode_ = statusCode;
  m.reason_ = reasonPhrase;
  return m;
}

void TSipMessage::SetMethod(std::string_view method) {
  if (!IsToken(method)) throw std::invalid_argument("SIP method is not a token");
  method_ = method;
  startLine_.clear();
}

void TSipMessage::SetRequestUri(std::string_view uri) {
  if (uri.empty() || !std::all_of(uri.begin(), uri.end(), IsUriByte)) {
    throw std::invalid_argument("SIP Request-URI is empty or holds a blank or control byte");
  }
  requestUri_ = uri;
  startLine_.clear();
}

std::string_view TSipMessage::LineText(const TLine& line) const {
  if (line.Owned) return line.Own;
  return std::string_view(source_).substr(line.Begin, line.Length);
}

std::string_view TSipMessage::LineName(const TLine& line) const {
  return LineText(line).substr(0, line.NameLength);
}

std::string_view TSipMessage::LineRawValue(const TLine& line) const {
  return LineText(line).substr(line.ValueBegin);
}

bool TSipMessage::LineIs(const TLine& line, uint8_t id, std::string_view name) const {
  if (id != kOtherHeader) return line.Id == id;
  return line.Id == kOtherHeader && EqualNoCase(LineName(line), name);
}

std::vector<std::string> TSipMessage::LineValues(const TLine& line) const {
  std::string value = Unfold(LineRawValue(line));
  if (kNames[line.Id].List) return SplitList(value);
  return {std::move(value)};
}

TSipMessage::TLine TSipMessage::MakeLine(std::string_view name, std::string_view value) {
  CheckName(name);
  CheckText(value, "SIP header value");
  TLine line;
  line.Id = HeaderIdOf(name);
  line.Owned = true;
  line.Own = std::string(name) + ": " + std::string(value);
  line.Length = static_cast<uint32_t>(line.Own.size());
  line.NameLength = static_cast<uint32_t>(name.size());
  line.ValueBegin = static_cast<uint32_t>(name.size() + 2);
  return line;
}

void TSipMessage::RewriteLine(TLine& line, std::string_view value) {
  // The same value leaves the line's bytes as they were.
  if (Unfold(LineRawValue(line)) == TrimBlanks(value)) return;
  line = MakeLine(std::string(LineName(line)), value);
}

bool TSipMessage::HasHeader(std::string_view name) const {
  uint8_t id = HeaderIdOf(name);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const TLine& l) { return LineIs(l, id, name); });
}

std::optional<std::string> TSipMessage::HeaderValue(std::string_view name) const {
  uint8_t id = HeaderIdOf(name);
  for (const TLine& l : lines_) {
    if (LineIs(l, id, name)) return Unfold(LineRawValue(l));
  }
  return std::nullopt;
}

std::vector<std::string> TSipMessage::HeaderValues(std::string_view name) const {
  uint8_t id = HeaderIdOf(name);
  std::vector<std::string> out;
  for (const TLine& l : lines_) {
    if (!LineIs(l, id, name)) continue;
    auto values = LineValues(l);
    std::move(values.begin(), values.end(), std::back_inserter(out));
  }
  return out;
}

std::string_view TSipMessage::HeaderLineText(size_t index) const {
  return LineText(lines_.at(index));
}

void TSipMessage::AddHeader(std::string_view name, std::string_view value) {
  lines_.push_back(MakeLine(name, value));
}

void TSipMessage::InsertHeader(std::string_view name, std::string_view value) {
  TLine line = MakeLine(name, value);
  auto it = std::find_if(lines_.begin(), lines_.end(),
                         [&](const TLine& l) { return LineIs(l, line.Id, name); });
  lines_.insert(it == lines_.end() ? lines_.begin() : it, std::move(line));
}

void TSipMessage::SetHeader(std::string_view name, std::string_view value) {
  uint8_t id = HeaderIdOf(name);
  auto first = std::find_if(lines_.begin(), lines_.end(),
                            [&](const TLine& l) { return LineIs(l, id, name); });
  if (first == lines_.end()) {
    AddHeader(name, value);
    return;
  }
  RewriteLine(*first, value);
  lines_.erase(std::remove_if(std::next(first), lines_.end(),
                              [&](const TLine& l) { return LineIs(l, id, name); }),
               lines_.end());
}

size_t TSipMessage::RemoveHeaders(std::string_view name) {
  uint8_t id = HeaderIdOf(name);
  return std::erase_if(lines_, [&](const TLine& l) { return LineIs(l, id, name); });
}

bool TSipMessage::RemoveFirstValue(std::string_view name) {
  uint8_t id = HeaderIdOf(name);
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (!LineIs(*it, id, name)) continue;
    auto values = LineValues(*it);
    if (values.empty()) continue;
    if (values.size() == 1) {
      lines_.erase(it);
    } else {
      values.erase(values.begin());
      RewriteLine(*it, Join(values));
    }
    return true;
  }
  return false;
}

bool TSipMessage::ReplaceValue(std::string_view name, size_t index, std::string_view value) {
  uint8_t id = HeaderIdOf(name);
  for (TLine& l : lines_) {
    if (!LineIs(l, id, name)) continue;
    auto values = LineValues(l);
    if (index < values.size()) {
      values[index] = TrimBlanks(value);
      RewriteLine(l, Join(values));
      return true;
    }
    index -= values.size();
  }
  return false;
}

std::optional<std::vector<TSipVia>> TSipMessage::Vias() const {
  std::vector<TSipVia> out;
  for (const std::string& v : HeaderValues("Via")) {
    auto via = ParseSipVia(v);
    if (!via) return std::nullopt;
    out.push_back(std::move(*via));
  }
  return out;
}

std::optional<TSipVia> TSipMessage::TopVia() const {
  uint8_t id = kVia;
  for (const TLine& l : lines_) {
    if (!LineIs(l, id, "Via")) continue;
    auto values = LineValues(l);
    if (!values.empty()) return ParseSipVia(values.front());
  }
  return std::nullopt;
}

std::optional<std::vector<TSipNameAddr>> TSipMessage::NameAddrs(std::string_view name) const {
  std::vector<TSipNameAddr> out;
  for (const std::string& v : HeaderValues(name)) {
    auto na = ParseSipNameAddr(v);
    if (!na) return std::nullopt;
    out.push_back(std::move(*na));
  }
  return out;
}

std::optional<TSipNameAddr> TSipMessage::SingleNameAddr(std::string_view name) const {
  auto value = HeaderValue(name);
  if (!value) return std::nullopt;
  return ParseSipNameAddr(*value);
}

std::optional<TSipCSeq> TSipMessage::CSeq() const {
  auto value = HeaderValue("CSeq");
  if (!value) return std::nullopt;
  return ParseSipCSeq(*value);
}

std::optional<uint32_t> TSipMessage::MaxForwards() const {
  auto value = HeaderValue("Max-Forwards");
  if (!value) return std::nullopt;
  return ParseNumber(*value, 3, 255);
}

std::optional<uint32_t> TSipMessage::Expires() const {
  auto value = HeaderValue("Expires");
  if (!value) return std::nullopt;
  auto n = ParseCappedNumber(*value, kMaxExpires);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

size_t TSipMessage::RemoveUriParameter(std::string_view name, std::string_view value) {
  auto removeFrom = [&](TSipParams& params) {
    return std::erase_if(params.Items(), [&](const TSipParams::TParam& p) {
      return EqualNoCase(p.Name, name) && p.Value && EqualNoCase(*p.Value, value);
    });
  };
  size_t removed = 0;
  if (isRequest_) {
    if (auto uri = RequestUri()) {
      if (size_t n = removeFrom(uri->Params)) {
        SetRequestUri(*uri);
        removed += n;
      }
    }
  }
  for (uint8_t id : {kFrom, kTo, kContact, kRoute, kRecordRoute}) {
    for (TLine& l : lines_) {
      if (l.Id != id) continue;
      auto values = LineValues(l);
      size_t before = removed;
      for (std::string& v : values) {
        auto na = ParseSipNameAddr(v);
        if (!na || na->Star) continue;
        // Without brackets a phone's ";user=phone" reads as the header's parameter.
        size_t n = removeFrom(na->Uri.Params) + (na->Angle ? 0 : removeFrom(na->Params));
        if (n == 0) continue;
        v = na->ToText();
        removed += n;
      }
      if (removed != before) RewriteLine(l, Join(values));
    }
  }
  return removed;
}

bool TSipMessage::MasqueradeForNat(std::string_view address) {
  std::string host(address);
  if (host.find(':') != std::string::npos && host.front() != '[') host = '[' + host + ']';
  std::vector<std::pair<TLine*, std::string>> rewrites;
  for (TLine& l : lines_) {
    if (l.Id != kContact) continue;
    auto values = LineValues(l);
    for (std::string& v : values) {
      auto na = ParseSipNameAddr(v);
      if (!na) return false;
      if (na->Star) continue;
      na->Uri.Host = host;
      v = na->ToText();
    }
    rewrites.emplace_back(&l, Join(values));
  }
  for (auto& [line, value] : rewrites) RewriteLine(*line, value);
  std::string type = HeaderValue("Content-Type").value_or("");
  type = TrimBlanks(std::string_view(type).substr(0, type.find(';')));
  if (EqualNoCase(type, "application/sdp")) body_ = MasqueradeSdp(body_, address);
  return true;
}

std::string TSipMessage::ToText() const {
  std::string out;
  out.reserve(source_.size() + body_.size() + 64);
  if (!startLine_.empty()) {
    out += startLine_;
  } else if (isRequest_) {
    out += method_ + ' ' + requestUri_ + ' ' + version_;
  } else {
    out += version_ + ' ' + std::to_string(statusCode_) + ' ' + reason_;
  }
  out += "\r\n";
  std::string length = std::to_string(body_.size());
  bool lengthWritten = false;
  for (const TLine& l : lines_) {
    if (l.Id == kContentLength) {
      // RFC 3261 §20.14: the length of the body sent; the first line's place and name kept.
      if (lengthWritten) continue;
      lengthWritten = true;
      if (Unfold(LineRawValue(l)) != length) {
        out += std::string(LineName(l)) + ": " + length + "\r\n";
        continue;
      }
    }
    out += LineText(l);
    out += "\r\n";
  }
  if (!lengthWritten) out += "Content-Length: " + length + "\r\n";
  out += "\r\n";
  out += body_;
  return out;
}

TSipMessage MakeSipResponse(const TSipMessage& request, int statusCode,
                            std::string_view reasonPhrase, std::string_view toTag) {
  TSipMessage response = TSipMessage::MakeResponse(statusCode, reasonPhrase);
  for (size_t i = 0; i < request.HeaderLineCount(); ++i) {
    std::string_view text = request.HeaderLineText(i);
    size_t colon = text.find(':');
    std::string_view name = TrimBlanks(text.substr(0, colon));
    uint8_t id = HeaderIdOf(name);
    if (id == kVia || id == kFrom || id == kTo || id == kCallId || id == kCSeqHeader) {
      response.AddHeader(name, Unfold(text.substr(colon + 1)));
    }
  }
  if (!toTag.empty()) {
    if (!IsToken(toTag)) throw std::invalid_argument("SIP tag is not a token");
    auto to = response.To();
    // Appended as written: after the brackets, or as a header parameter without them.
    if (to && to->Tag().empty())
      response.SetHeader("To", *response.HeaderValue("To") + ";tag=" + std::string(toTag));
  }
  return response;
}

std::string MasqueradeSdp(std::string_view sdp, std::string_view address) {
  std::string bare(address);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  std::string addrType = bare.find(':') != std::string::npos ? "IP6" : "IP4";
  std::string out;
  out.reserve(sdp.size() + 32);
  for (size_t at = 0; at < sdp.size();) {
    size_t end = sdp.find('\n', at);
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(at, end - at);
    at = end;
    size_t textEnd = line.size();
    while (textEnd > 0 && (line[textEnd - 1] == '\n' || line[textEnd - 1] == '\r')) --textEnd;
    std::string_view text = line.substr(0, textEnd);
    std::string_view eol = line.substr(textEnd);
    // RFC 4566: c=<nettype> <addrtype> <address>[/ttl]
    //           o=<user> <sess-id> <sess-version> <nettype> <addrtype> <address>
    size_t addressField = 0;
    if (text.starts_with("c=")) {
      addressField = 3;
    } else if (text.starts_with("o=")) {
      addressField = 6;
    }
    std::vector<std::string_view> fields;
    if (addressField != 0) {
      std::string_view rest = text.substr(2);
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        fields.push_back(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
    }
    if (addressField == 0 || fields.size() != addressField || fields[addressField - 3] != "IN") {
      out += line;
      continue;
    }
    std::string_view old = fields[addressField - 1];
    size_t slash = old.find('/');
    std::string_view suffix = slash == std::string_view::npos ? "" : old.substr(slash);
    out += text.substr(0, 2);
    for (size_t i = 0; i + 2 < addressField; ++i) out += std::string(fields[i]) + ' ';
    out += addrType + ' ' + bare + std::string(suffix);
    out += eol;
  }
  return out;
}

}  // namespace qw
