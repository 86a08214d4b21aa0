#pragma once

// SIP messages as they travel in one UDP datagram (RFC 3261 §7, §18, §20, §25):
//
//   [CR LF ...]                                    blank lines before a message are skipped
//   <method> SP <request-uri> SP SIP/2.0 CR LF     a request line, or
//   SIP/2.0 SP <3 digits> SP <reason> CR LF        a status line (100 to 699)
//   <name> [blanks] ":" [blanks] <value> CR LF     zero or more header lines
//   SP|HTAB <more value> CR LF                     a folded line continues the header above
//   CR LF                                          end of the head
//   <body>                                         Content-Length bytes; to the datagram's end
//                                                  when Content-Length is absent
//
// A line ends only with CR LF: a bare CR or LF, NUL or another control byte in the head is
// refused. Header names match without regard to case and in their compact forms (RFC 3261
// §7.3.3: "v" Via, "f" From, "t" To, "i" Call-ID, "m" Contact, "l" Content-Length, "c"
// Content-Type, "e" Content-Encoding, "s" Subject, "k" Supported, and the later "o", "u",
// "r", "b", "x", "a", "j", "d", "y", "n"). Some headers hold comma-separated lists (Via,
// Contact, Route, Record-Route, ...): one line may carry several values and several lines
// of one name form one list, in order.
//
// Checked once on arrival: the start line; every header line's name and colon; Via, From,
// To, Call-ID and CSeq present; From, To, Call-ID, CSeq, Max-Forwards and Content-Length not
// repeated; CSeq a number below 2^31 and a method (a request's own); Max-Forwards and
// Content-Length numbers. Everything else is parsed only when asked, and an accessor that
// cannot parse its value says so (nullopt), never throws.
//
// RFC 3261 §18.3: bytes after Content-Length are dropped; a body shorter than Content-Length
// makes the datagram malformed, and then a request (whose head passed the checks) is to be
// answered 400 while a response is dropped: TSipParseResult::Verdict says which.
//
// Header lines keep their text as received; a line no editor touched is written back byte
// for byte. An edited line keeps its place and its name as written. Content-Length is always
// written from the body that is sent.
//
// Messages are values: copy, keep, edit and write them on any one thread at a time. Parsers
// never throw on bad input; editors throw std::invalid_argument when given a name that is
// not a token or a value holding CR, LF or NUL (nothing reaches the wire that could split a
// line).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qw {

namespace sip {
// The largest UDP payload; a longer text is not one datagram.
constexpr size_t kMaxDatagram = 65535;
// RFC 3261 §8.1.1.8: CSeq numbers are below 2^31.
constexpr uint32_t kMaxCSeq = 0x7FFFFFFF;
// RFC 3261 §20.19: larger Expires values are taken as 2^32 - 1.
constexpr uint32_t kMaxExpires = 0xFFFFFFFF;
}  // namespace sip

// Why a datagram is not a SIP message; the log and the tests share these names.
enum class TSipMalformed {
  kNone,
  kEmpty,
  kTooLong,
  kNoEndOfHead,
  kBareLineBreak,
  kControlByte,
  kBadRequestLine,
  kBadMethod,
  kBadVersion,
  kBadStatusLine,
  kBadStatusCode,
  kFoldBeforeHeader,
  kHeaderWithoutColon,
  kBadHeaderName,
  kRepeatedHeader,
  kNoVia,
  kNoFrom,
  kNoTo,
  kNoCallId,
  kNoCSeq,
  kBadCSeq,
  kCSeqMethodMismatch,
  kBadMaxForwards,
  kBadContentLength,
  kShortBody,
};
const char* SipMalformedText(TSipMalformed reason);

// The methods the engine tells apart; others are kOther. Methods are case-sensitive
// (RFC 3261 §7.1): "invite" is kOther.
enum class TSipMethod {
  kOther,
  kInvite,
  kAck,
  kBye,
  kCancel,
  kRegister,
  kOptions,
  kSubscribe,
  kNotify,
  kMessage,
  kInfo,
  kRefer,
  kPrack,
  kUpdate,
  kPublish,
};
TSipMethod SipMethodOf(std::string_view method);

// Parameters after ";" (of a URI, a Via, a From or a Contact), in order and as written.
// Names match without regard to case; a parameter without "=" has no value.
class TSipParams {
 public:
  struct TParam {
    std::string Name;
    std::optional<std::string> Value;  // as written, quotes included
  };

  bool Has(std::string_view name) const;
  // The value of the first parameter of that name; empty for a flag or when absent.
  std::string Get(std::string_view name) const;
  // Replaces the first parameter of that name, or adds it at the end.
  void Set(std::string_view name, std::optional<std::string> value);
  // Removes every parameter of that name; how many went.
  size_t Remove(std::string_view name);
  const std::vector<TParam>& Items() const { return items_; }
  std::vector<TParam>& Items() { return items_; }
  // ";name=value;flag..." as the parameters stand.
  std::string ToText() const;

 private:
  std::vector<TParam> items_;
};

// A URI. For "sip" and "sips" (RFC 3261 §19.1):
//   scheme ":" [user [":" password] "@"] host [":" port] *(";" param) ["?" headers]
// with host a name, an IPv4 address or an IPv6 reference in brackets (kept with them).
// Other schemes ("tel", ...) keep what follows the colon in Opaque.
struct TSipUri {
  std::string Scheme;  // as written
  std::string User;    // escaped as written
  std::optional<std::string> Password;
  std::string Host;
  std::optional<uint16_t> Port;
  TSipParams Params;
  std::string Headers;  // after "?", as written
  std::string Opaque;   // the rest of a URI of another scheme

  bool IsSip() const;  // "sip" or "sips", any case
  // Port, or 5060 when none is written.
  uint16_t PortOr5060() const { return Port.value_or(5060); }
  std::string ToText() const;
};
std::optional<TSipUri> ParseSipUri(std::string_view text);

// One value of From, To, Contact, Route, Record-Route (RFC 3261 §20.10, §25.1):
//   [display-name] "<" URI ">" *(";" param)     or     URI *(";" param)
// In the second form the parameters after the URI are the header's, not the URI's.
// A Contact of "*" alone has Star set and nothing else.
struct TSipNameAddr {
  std::string DisplayName;  // as written, quotes included; empty when none
  bool Angle = true;        // the URI was written between "<" and ">"
  bool Star = false;
  TSipUri Uri;
  TSipParams Params;

  std::string Tag() const { return Params.Get("tag"); }
  // Always written with the URI between brackets, which is never wrong.
  std::string ToText() const;
};
std::optional<TSipNameAddr> ParseSipNameAddr(std::string_view text);

// One value of Via (RFC 3261 §20.42): "SIP/2.0/UDP host[:port] *(;param)".
struct TSipVia {
  std::string Protocol = "SIP";
  std::string Version = "2.0";
  std::string Transport = "UDP";
  std::string Host;
  std::optional<uint16_t> Port;
  TSipParams Params;

  std::string Branch() const { return Params.Get("branch"); }
  std::string Received() const { return Params.Get("received"); }
  // RFC 3581: "rport" present (asked for, or filled in with a port).
  bool HasRport() const { return Params.Has("rport"); }
  std::optional<uint16_t> Rport() const;
  std::string ToText() const;
};
std::optional<TSipVia> ParseSipVia(std::string_view text);

struct TSipCSeq {
  uint32_t Number = 0;
  std::string Method;
  std::string ToText() const;
};
std::optional<TSipCSeq> ParseSipCSeq(std::string_view text);

// What the receiver does with a datagram.
enum class TSipVerdict {
  kHandle,            // well formed
  kAnswerBadRequest,  // a request cut short (RFC 3261 §18.3): answer 400, handle no further
  kDrop,              // anything else malformed
};

class TSipMessage {
 public:
  // A new request or response, with no headers.
  static TSipMessage MakeRequest(std::string_view method, std::string_view requestUri);
  static TSipMessage MakeResponse(int statusCode, std::string_view reasonPhrase);

  bool IsRequest() const { return isRequest_; }

  // The request line. Method and URI as written.
  const std::string& Method() const { return method_; }
  TSipMethod MethodId() const { return SipMethodOf(method_); }
  const std::string& RequestUriText() const { return requestUri_; }
  std::optional<TSipUri> RequestUri() const { return ParseSipUri(requestUri_); }
  void SetMethod(std::string_view method);
  void SetRequestUri(std::string_view uri);
  void SetRequestUri(const TSipUri& uri) { SetRequestUri(uri.ToText()); }

  // The status line.
  int StatusCode() const { return statusCode_; }
  const std::string& ReasonPhrase() const { return reason_; }
  bool IsSuccess() const { return !isRequest_ && statusCode_ >= 200 && statusCode_ < 300; }

  // Header lines. name is a full or compact name, any case.
  bool HasHeader(std::string_view name) const;
  // The first line's value, folds joined by one blank, the blanks at both ends removed.
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // Every value of the name in order: each line split at its top-level commas for the list
  // headers, one value per line for the others.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  size_t HeaderLineCount() const { return lines_.size(); }
  // A line as it will be written, without its CR LF.
  std::string_view HeaderLineText(size_t index) const;

  // Adds a line at the end of the head.
  void AddHeader(std::string_view name, std::string_view value);
  // Adds a line before the first line of that name (a new top Via, Record-Route), or before
  // every line when there is none.
  void InsertHeader(std::string_view name, std::string_view value);
  // The first line of that name takes value (keeping its place and name as written); the
  // other lines of that name go. Added at the end when there is none.
  void SetHeader(std::string_view name, std::string_view value);
  // Removes every line of that name; how many went.
  size_t RemoveHeaders(std::string_view name);
  // Removes the first value of the name's list (the line is rewritten with the values left,
  // or removed with its last one). False when there is none.
  bool RemoveFirstValue(std::string_view name);
  // The index-th value of the name (as HeaderValues counts) becomes value. False when there
  // is no such value.
  bool ReplaceValue(std::string_view name, size_t index, std::string_view value);

  // Typed readers, parsing the values each time they are asked. A single value: nullopt when
  // absent or when it does not parse. A list: empty when absent, nullopt when any entry
  // does not parse.
  std::optional<std::vector<TSipVia>> Vias() const;
  std::optional<TSipVia> TopVia() const;
  std::optional<TSipNameAddr> From() const { return SingleNameAddr("From"); }
  std::optional<TSipNameAddr> To() const { return SingleNameAddr("To"); }
  std::optional<std::vector<TSipNameAddr>> NameAddrs(std::string_view name) const;
  std::optional<std::vector<TSipNameAddr>> Contacts() const { return NameAddrs("Contact"); }
  std::optional<std::vector<TSipNameAddr>> Routes() const { return NameAddrs("Route"); }
  std::optional<std::vector<TSipNameAddr>> RecordRoutes() const {
    return NameAddrs("Record-Route");
  }
  std::string CallId() const { return HeaderValue("Call-ID").value_or(""); }
  std::optional<TSipCSeq> CSeq() const;
  std::optional<uint32_t> MaxForwards() const;
  std::optional<uint32_t> Expires() const;

  // Typed editors (each rewrites the first line of its header).
  void SetFrom(const TSipNameAddr& from) { SetHeader("From", from.ToText()); }
  void SetTo(const TSipNameAddr& to) { SetHeader("To", to.ToText()); }
  void SetCSeq(const TSipCSeq& cseq) { SetHeader("CSeq", cseq.ToText()); }
  void SetMaxForwards(uint32_t hops) { SetHeader("Max-Forwards", std::to_string(hops)); }

  // The body (Content-Length bytes of the datagram). Content-Length follows it.
  const std::string& Body() const { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }

  // Removes the URI parameter name=value (both without regard to case) from the Request-URI
  // and from every URI of From, To, Contact, Route and Record-Route; never from the body.
  // How many were removed. Entries that do not parse are left as they are.
  size_t RemoveUriParameter(std::string_view name, std::string_view value);

  // A message leaving a phone behind our NAT: every Contact's host and, in an SDP body
  // (Content-Type application/sdp), the address of every "c=" line and of the "o=" line
  // become address. Ports stay. False when a Contact did not parse (nothing changed then).
  bool MasqueradeForNat(std::string_view address);

  // The message as one datagram's text.
  std::string ToText() const;

 private:
  friend struct TSipParser;

  struct TLine {
    uint8_t Id = 0;       // a known header's index in the name table, 0 for any other
    bool Owned = false;   // the text is in Own, else in source_ at Begin
    uint32_t Begin = 0;   // in source_
    uint32_t Length = 0;  // of the whole line, folds included, without its CR LF
    uint32_t NameLength = 0;
    uint32_t ValueBegin = 0;  // from the line's start
    std::string Own;
  };

  std::string_view LineText(const TLine& line) const;
  std::string_view LineName(const TLine& line) const;
  std::string_view LineRawValue(const TLine& line) const;
  bool LineIs(const TLine& line, uint8_t id, std::string_view name) const;
  std::vector<std::string> LineValues(const TLine& line) const;
  static TLine MakeLine(std::string_view name, std::string_view value);
  void RewriteLine(TLine& line, std::string_view value);
  std::optional<TSipNameAddr> SingleNameAddr(std::string_view name) const;

  bool isRequest_ = true;
  std::string startLine_;  // as received; empty once the start line was edited
  std::string method_;
  std::string requestUri_;
  std::string version_ = "SIP/2.0";
  int statusCode_ = 0;
  std::string reason_;
  std::string source_;  // the received head, which unedited lines point into
  std::vector<TLine> lines_;
  std::string body_;
};

struct TSipParseResult {
  TSipMalformed Reason = TSipMalformed::kNone;
  // Filled when Reason is kNone, and for kShortBody (the head, with what body arrived).
  TSipMessage Message;
  // Bytes after Content-Length, dropped (RFC 3261 §18.3).
  size_t DroppedBytes = 0;

  TSipVerdict Verdict() const;
};

// Reads one datagram. Never throws on bad input; nothing is read outside datagram.
TSipParseResult ParseSipDatagram(std::string_view datagram);

// A response to request (RFC 3261 §8.2.6): its Via lines in order, From, To (with toTag
// added when given and To has none), Call-ID and CSeq, no body.
TSipMessage MakeSipResponse(const TSipMessage& request, int statusCode,
                            std::string_view reasonPhrase, std::string_view toTag = {});

// The SDP text with the address of every "c=IN ..." line and of the "o=" line replaced by
// address (a "/ttl" after a multicast address is kept; the address type follows address).
// Each line keeps its own line end.
std::string MasqueradeSdp(std::string_view sdp, std::string_view address);

// The display text of a quoted string (RFC 3261 §25.1: "\" escapes the next byte); the text
// unchanged when it is not quoted.
std::string SipUnquote(std::string_view text);
// text between double quotes, with "\" and '"' escaped.
std::string SipQuote(std::string_view text);

}  // namespace qw
